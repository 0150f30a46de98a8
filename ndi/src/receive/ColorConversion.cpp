#include "ColorConversion.h"

#include "NDIlib.h"
#include "PixelKernels.h"

namespace kestrel::ndi {

namespace {

uint32_t withOrder(uint32_t fourCC, bool rgb) {
  const bool alpha = fourCC == NDIlib_FourCC_video_type_BGRA || fourCC == NDIlib_FourCC_video_type_RGBA;
  if (rgb) return alpha ? NDIlib_FourCC_video_type_RGBA : NDIlib_FourCC_video_type_RGBX;
  return alpha ? NDIlib_FourCC_video_type_BGRA : NDIlib_FourCC_video_type_BGRX;
}

}  // namespace

uint32_t ColorConversion::deliveredFourCC(int colorFormat, uint32_t sent) {
  const bool uyvy = sent == NDIlib_FourCC_video_type_UYVY;
  switch (colorFormat) {
    case NDIlib_recv_color_format_BGRX_BGRA:
      return uyvy ? static_cast<uint32_t>(NDIlib_FourCC_video_type_BGRX) : withOrder(sent, false);
    case NDIlib_recv_color_format_RGBX_RGBA:
      return uyvy ? static_cast<uint32_t>(NDIlib_FourCC_video_type_RGBX) : withOrder(sent, true);
    case NDIlib_recv_color_format_UYVY_BGRA:
      return uyvy ? sent : withOrder(sent, false);
    case NDIlib_recv_color_format_UYVY_RGBA:
      return uyvy ? sent : withOrder(sent, true);
    default:
      return sent;
  }
}

void ColorConversion::convertUYVYToBGRX(const uint8_t* srcUYVY, uint8_t* dstBGRX, size_t width,
                                        size_t height) {
  pixel::convertUYVY2BGRX(srcUYVY, 0, dstBGRX, static_cast<uint32_t>(width), static_cast<uint32_t>(height));
}

void ColorConversion::convertUYVYToRGBX(const uint8_t* srcUYVY, uint8_t* dstRGBX, size_t width,
                                        size_t height) {
  pixel::convertUYVY2RGBX(srcUYVY, 0, dstRGBX, static_cast<uint32_t>(width), static_cast<uint32_t>(height));
}

void ColorConversion::convertUYVY(const uint8_t* srcUYVY, uint32_t toFourCC, uint8_t* dst, size_t width,
                                  size_t height) {
  if (toFourCC == NDIlib_FourCC_video_type_RGBX)
    convertUYVYToRGBX(srcUYVY, dst, width, height);
  else
    convertUYVYToBGRX(srcUYVY, dst, width, height);
}

void ColorConversion::copySwappingRedBlue(const uint8_t* src, uint8_t* dst, size_t width, size_t height) {
  pixel::copyBGRA2RGBA(src, 0, dst, static_cast<uint32_t>(width), static_cast<uint32_t>(height));
}

void ColorConversion::swapRedBlue(uint8_t* pixels, size_t pixelCount) {
  for (size_t i = 0; i < pixelCount; ++i, pixels += 4) {
    const uint8_t t = pixels[0];
    pixels[0] = pixels[2];
    pixels[2] = t;
  }
}

}  // namespace kestrel::ndi
