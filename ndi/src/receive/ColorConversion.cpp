#include "ColorConversion.h"

#include "NDIlib.h"
#include "PictureLayout.h"
#include "PixelKernels.h"
#include "PlanarConversion.h"

namespace kestrel::ndi {

namespace {

uint32_t withOrder(uint32_t fourCC, bool rgb) {
  const bool alpha = fourCC == NDIlib_FourCC_video_type_BGRA || fourCC == NDIlib_FourCC_video_type_RGBA;
  if (rgb) return alpha ? NDIlib_FourCC_video_type_RGBA : NDIlib_FourCC_video_type_RGBX;
  return alpha ? NDIlib_FourCC_video_type_BGRA : NDIlib_FourCC_video_type_BGRX;
}

bool fourBytes(uint32_t fourCC) {
  return fourCC == NDIlib_FourCC_video_type_BGRA || fourCC == NDIlib_FourCC_video_type_BGRX ||
         fourCC == NDIlib_FourCC_video_type_RGBA || fourCC == NDIlib_FourCC_video_type_RGBX;
}

}  // namespace

uint32_t ColorConversion::deliveredFourCC(int colorFormat, uint32_t sent) {
  const bool rgbFirst =
      colorFormat == NDIlib_recv_color_format_RGBX_RGBA || colorFormat == NDIlib_recv_color_format_UYVY_RGBA;
  switch (colorFormat) {
    case NDIlib_recv_color_format_BGRX_BGRA:
    case NDIlib_recv_color_format_RGBX_RGBA:
    case NDIlib_recv_color_format_UYVY_BGRA:
    case NDIlib_recv_color_format_UYVY_RGBA:
      break;
    default:
      return sent;
  }
  if (fourBytes(sent)) return withOrder(sent, rgbFirst);
  if (PictureLayout::hasAlpha(sent))
    return rgbFirst ? NDIlib_FourCC_video_type_RGBA : NDIlib_FourCC_video_type_BGRA;
  if (colorFormat == NDIlib_recv_color_format_UYVY_BGRA || colorFormat == NDIlib_recv_color_format_UYVY_RGBA)
    return NDIlib_FourCC_video_type_UYVY;
  return rgbFirst ? NDIlib_FourCC_video_type_RGBX : NDIlib_FourCC_video_type_BGRX;
}

bool ColorConversion::swapsInPlace(uint32_t sentFourCC, uint32_t toFourCC) {
  return sentFourCC != toFourCC && fourBytes(sentFourCC) && fourBytes(toFourCC);
}

void ColorConversion::convertPicture(const uint8_t* src, uint32_t sent, uint32_t to, uint8_t* dst,
                                     size_t width, size_t height) {
  if (sent == NDIlib_FourCC_video_type_UYVY) return convertUYVY(src, to, dst, width, height);
  using pixel::PlanarConversion;
  PlanarConversion::Source s;
  s.width = uint32_t(width);
  s.height = uint32_t(height);
  s.y = src;
  const size_t lumaBytes = width * height;
  switch (sent) {
    case NDIlib_FourCC_video_type_UYVA:
      s.yStrideBytes = 2 * width;
      s.alpha = src + 2 * lumaBytes;
      s.alphaStrideBytes = width;
      break;
    case NDIlib_FourCC_video_type_P216:
    case NDIlib_FourCC_video_type_PA16:
      s.chroma = PlanarConversion::Chroma::p216;
      s.yStrideBytes = s.chromaStrideBytes = 2 * width;
      s.cb = src + 2 * lumaBytes;
      if (sent == NDIlib_FourCC_video_type_PA16) {
        s.alpha = src + 4 * lumaBytes;
        s.alphaStrideBytes = 2 * width;
        s.alpha16 = true;
      }
      break;
    case NDIlib_FourCC_video_type_NV12:
      s.chroma = PlanarConversion::Chroma::nv12;
      s.yStrideBytes = s.chromaStrideBytes = width;
      s.cb = src + lumaBytes;
      break;
    case NDIlib_FourCC_video_type_I420:
    case NDIlib_FourCC_video_type_YV12: {
      s.chroma = PlanarConversion::Chroma::i420;
      s.yStrideBytes = width;
      s.chromaStrideBytes = width / 2;
      const uint8_t* first = src + lumaBytes;
      const uint8_t* second = first + lumaBytes / 4;
      s.cb = sent == NDIlib_FourCC_video_type_I420 ? first : second;
      s.cr = sent == NDIlib_FourCC_video_type_I420 ? second : first;
      break;
    }
    default:
      return;
  }
  if (to == NDIlib_FourCC_video_type_UYVY)
    PlanarConversion::toUYVY(s, dst);
  else
    PlanarConversion::toPixels(s, to == NDIlib_FourCC_video_type_RGBX || to == NDIlib_FourCC_video_type_RGBA,
                               dst);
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
