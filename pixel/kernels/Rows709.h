// Rows between 4-byte RGB pixels and 4:2:2 planes (Y, Cb, Cr), BT.709 studio
// range (Y 16..235, Cb and Cr 16..240 around 128) in fixed point; the
// intra-frame codec uses them in both directions. Every row of a set has the
// bytes of its _C row. A width may be odd: the last chroma sample then
// belongs to one pixel alone. Only the dispatch (KernelDispatch) and the tests
// call these directly.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kestrel::pixel {

// Forward: Y = (cR*R + cG*G + cB*B + 16.5 * 2^15) >> 15 per pixel; Cb and Cr
// from the sum of a pixel pair's terms, (sum + 128.5 * 2^16) >> 16. Reads
// 4 * width bytes, writes width bytes to dstY and (width + 1) / 2 each to
// dstU and dstV. The fourth byte of each pixel is not read for its value.
void convertRowBGRX2I422_C(const uint8_t* srcBGRX, uint8_t* dstY, uint8_t* dstU, uint8_t* dstV, size_t width);
void convertRowRGBX2I422_C(const uint8_t* srcRGBX, uint8_t* dstY, uint8_t* dstU, uint8_t* dstV, size_t width);

// Inverse, 2^13 fixed point, clipped to 0..255; the fourth byte is 255.
// Reads width bytes of srcY and (width + 1) / 2 of srcU and srcV, writes
// 4 * width bytes.
void convertRowI4222BGRX_C(const uint8_t* srcY, const uint8_t* srcU, const uint8_t* srcV, uint8_t* dstBGRX,
                           size_t width);
void convertRowI4222RGBX_C(const uint8_t* srcY, const uint8_t* srcU, const uint8_t* srcV, uint8_t* dstRGBX,
                           size_t width);

#if defined(__x86_64__) || defined(__i386__)
void convertRowBGRX2I422_SSSE3(const uint8_t* srcBGRX, uint8_t* dstY, uint8_t* dstU, uint8_t* dstV,
                               size_t width);
void convertRowRGBX2I422_SSSE3(const uint8_t* srcRGBX, uint8_t* dstY, uint8_t* dstU, uint8_t* dstV,
                               size_t width);
void convertRowI4222BGRX_SSSE3(const uint8_t* srcY, const uint8_t* srcU, const uint8_t* srcV,
                               uint8_t* dstBGRX, size_t width);
void convertRowI4222RGBX_SSSE3(const uint8_t* srcY, const uint8_t* srcU, const uint8_t* srcV,
                               uint8_t* dstRGBX, size_t width);

void convertRowBGRX2I422_AVX2(const uint8_t* srcBGRX, uint8_t* dstY, uint8_t* dstU, uint8_t* dstV,
                              size_t width);
void convertRowRGBX2I422_AVX2(const uint8_t* srcRGBX, uint8_t* dstY, uint8_t* dstU, uint8_t* dstV,
                              size_t width);
void convertRowI4222BGRX_AVX2(const uint8_t* srcY, const uint8_t* srcU, const uint8_t* srcV, uint8_t* dstBGRX,
                              size_t width);
void convertRowI4222RGBX_AVX2(const uint8_t* srcY, const uint8_t* srcU, const uint8_t* srcV, uint8_t* dstRGBX,
                              size_t width);
#endif

// The fixed-point coefficients, shared by every set.
namespace bt709 {
// Forward, 2^15: each Y row sums to 219/255, each chroma row to 0.
constexpr int32_t yR = 5983, yG = 20127, yB = 2032;
constexpr int32_t uR = -3298, uG = -11094, uB = 14392;
constexpr int32_t vR = 14392, vG = -13073, vB = -1319;
constexpr int32_t yOffset = (16 << 15) + (1 << 14);
constexpr int32_t cOffset = (128 << 16) + (1 << 15);
// Inverse, 2^13, of C = Y - 16, D = Cb - 128, E = Cr - 128.
constexpr int32_t c = 9539, rE = 14686, gD = -1747, gE = -4366, bD = 17305;
constexpr int32_t round = 1 << 12;
}  // namespace bt709

}  // namespace kestrel::pixel
