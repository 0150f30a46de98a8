// How a receiver turns the sender's pixels into the colour format it asked
// for. Scalar code; the module's vector kernels are not part of the library.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kestrel::ndi {

struct ColorConversion {
  // FourCC that a receiver asking for `colorFormat` (NDIlib_recv_color_format_e)
  // gets for a frame sent as `sentFourCC`: UYVY becomes BGRX or RGBX for the
  // two RGB-only formats, 4-byte pictures get the asked channel order,
  // "fastest" and "best" pass everything as sent.
  static uint32_t deliveredFourCC(int colorFormat, uint32_t sentFourCC);

  // BT.601 studio range to full range in integer arithmetic. `width` is even;
  // rows are packed (2 * width bytes in, 4 * width bytes out). The fourth
  // byte of every output pixel is 255.
  static void convertUYVYToBGRX(const uint8_t* srcUYVY, uint8_t* dstBGRX, size_t width, size_t height);
  static void convertUYVYToRGBX(const uint8_t* srcUYVY, uint8_t* dstRGBX, size_t width, size_t height);

  // Exchanges bytes 0 and 2 of every 4-byte pixel, in place.
  static void swapRedBlue(uint8_t* pixels, size_t pixelCount);
};

}  // namespace kestrel::ndi
