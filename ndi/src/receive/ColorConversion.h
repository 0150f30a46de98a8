// How a receiver turns the sender's pixels into the colour format it asked
// for. UYVY is converted by the pixel rows of pixel/ (vector rows where the
// processor has them), linked into the library on its own.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kestrel::ndi {

struct ColorConversion {
  // FourCC that a receiver asking for `colorFormat` (NDIlib_recv_color_format_e)
  // gets for a frame sent as `sentFourCC`: 4-byte pictures get the asked
  // channel order; the others (UYVY, the planar FourCCs) become BGRX or
  // RGBX for the two RGB-only formats, UYVY for the two UYVY ones, and
  // BGRA or RGBA for either when they carry alpha (UYVA, PA16); "fastest"
  // and "best" pass everything as sent.
  static uint32_t deliveredFourCC(int colorFormat, uint32_t sentFourCC);

  // BT.601 studio range to full range, as pixel::convertUYVY2BGRX and
  // pixel::convertUYVY2RGBX define it. Rows are packed (2 * width bytes in,
  // 4 * width bytes out); width and height are at most WireProtocol's
  // maxDimension. The fourth byte of every output pixel is 255. Runs on the
  // calling thread and blocks on nothing.
  static void convertUYVYToBGRX(const uint8_t* srcUYVY, uint8_t* dstBGRX, size_t width, size_t height);
  static void convertUYVYToRGBX(const uint8_t* srcUYVY, uint8_t* dstRGBX, size_t width, size_t height);

  // UYVY to whichever of BGRX and RGBX `toFourCC` names, as above.
  static void convertUYVY(const uint8_t* srcUYVY, uint32_t toFourCC, uint8_t* dst, size_t width,
                          size_t height);

  // Whether a picture sent as `sentFourCC` becomes `toFourCC` by exchanging
  // bytes 0 and 2 (both 4-byte pixels, in the other channel order).
  static bool swapsInPlace(uint32_t sentFourCC, uint32_t toFourCC);

  // A packed picture of any FourCC but the 4-byte ones (PictureLayout) to
  // `toFourCC` as deliveredFourCC gives it, by pixel::PlanarConversion (UYVY
  // to BGRX or RGBX as convertUYVY does).
  static void convertPicture(const uint8_t* src, uint32_t sentFourCC, uint32_t toFourCC, uint8_t* dst,
                             size_t width, size_t height);

  // Packed 4-byte pixels copied with bytes 0 and 2 exchanged, in one pass.
  static void copySwappingRedBlue(const uint8_t* src, uint8_t* dst, size_t width, size_t height);

  // Exchanges bytes 0 and 2 of every 4-byte pixel, in place.
  static void swapRedBlue(uint8_t* pixels, size_t pixelCount);
};

}  // namespace kestrel::ndi
