/*
 * Works out which pixel format a receiver gets for a requested colour format, and holds the CPU
 * kernels that produce it. deliveredFourCC() only names the format; converting or swapping the
 * pixels takes a separate call. The kernels keep no state and take rows as tightly packed, with no
 * stride.
 */
#include "ColorConversion.h"

#include "NDIlib.h"

namespace kestrel::ndi {

namespace {

// Only BGRA and RGBA count as having alpha; any other code gets an X variant, so BGRX with rgb set
// gives RGBX.
uint32_t withOrder(uint32_t fourCC, bool rgb) {
  const bool alpha = fourCC == NDIlib_FourCC_video_type_BGRA || fourCC == NDIlib_FourCC_video_type_RGBA;
  if (rgb) return alpha ? NDIlib_FourCC_video_type_RGBA : NDIlib_FourCC_video_type_RGBX;
  return alpha ? NDIlib_FourCC_video_type_BGRA : NDIlib_FourCC_video_type_BGRX;
}

inline uint8_t clamp255(int32_t v) { return uint8_t(v < 0 ? 0 : (v > 255 ? 255 : v)); }

// 8.8 fixed point: 255/219 for luma, the BT.601 matrix scaled by 255/224 for
// chroma; the same rounding as the classic integer form, so a picture converted
// here matches one converted by the module's own kernels.
constexpr int32_t kY = 298;
constexpr int32_t kRV = 409;
constexpr int32_t kGU = 100;
constexpr int32_t kGV = 208;
constexpr int32_t kBU = 516;
// Half of 256, so the final shift by 8 rounds to nearest instead of down.
constexpr int32_t kHalf = 128;

// R and B are the byte offsets of red and blue within a pixel; green stays at 1.
template <int R, int B>
void convertUYVY(const uint8_t* src, uint8_t* dst, size_t width, size_t height) {
  const size_t pairs = width / 2 * height;
  for (size_t i = 0; i < pairs; ++i, src += 4, dst += 8) {
    const int32_t u = src[0] - 128, v = src[2] - 128;
    // Both pixels of a pair share u and v, so these terms are computed once.
    const int32_t r = kRV * v + kHalf, g = -kGU * u - kGV * v + kHalf, b = kBU * u + kHalf;
    for (int k = 0; k < 2; ++k) {
      // With neutral chroma, luma 235 gives (219 * 298 + 128) >> 8 = 255 and luma 16 gives 0; luma
      // 255 would give 278, hence the clamp.
      const int32_t y = (src[1 + 2 * k] - 16) * kY;
      uint8_t* px = dst + 4 * k;
      px[R] = clamp255((y + r) >> 8);
      px[1] = clamp255((y + g) >> 8);
      px[B] = clamp255((y + b) >> 8);
      px[3] = 255;
    }
  }
}

}  // namespace

uint32_t ColorConversion::deliveredFourCC(int colorFormat, uint32_t sent) {
  const bool uyvy = sent == NDIlib_FourCC_video_type_UYVY;
  switch (colorFormat) {
    case NDIlib_recv_color_format_BGRX_BGRA:
      return uyvy ? uint32_t(NDIlib_FourCC_video_type_BGRX) : withOrder(sent, false);
    case NDIlib_recv_color_format_RGBX_RGBA:
      return uyvy ? uint32_t(NDIlib_FourCC_video_type_RGBX) : withOrder(sent, true);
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
  convertUYVY<2, 0>(srcUYVY, dstBGRX, width, height);
}

void ColorConversion::convertUYVYToRGBX(const uint8_t* srcUYVY, uint8_t* dstRGBX, size_t width,
                                        size_t height) {
  convertUYVY<0, 2>(srcUYVY, dstRGBX, width, height);
}

// Works in place and is its own inverse, so it serves both directions; the fourth byte is
// untouched.
void ColorConversion::swapRedBlue(uint8_t* pixels, size_t pixelCount) {
  for (size_t i = 0; i < pixelCount; ++i, pixels += 4) {
    const uint8_t t = pixels[0];
    pixels[0] = pixels[2];
    pixels[2] = t;
  }
}

}  // namespace kestrel::ndi
