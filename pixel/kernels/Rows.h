// Row functions behind the pixel kernels, one set per instruction set.
// Every row of a set has the same contract as its _C row, which defines the
// bytes: it reads and writes exactly the bytes of one row, whatever the
// alignment of either pointer. Vector rows convert whole blocks and hand the
// rest (a tail, and for aligned stores a head) to the _C row. Only the
// dispatcher and the tests call these directly.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kestrel::pixel {

// UYVY to RGB, red first: reads 2 * width bytes, writes 3 * width bytes. An
// odd last pixel takes the chroma of the row's last complete group; a row of
// one pixel has no V within it and uses 128 (neutral) with its own U.
void convertRowUYVY2RGB_C(const uint8_t* srcUYVY, uint8_t* dstRGB, size_t width);
// Pixels [firstPixel, width) of a row; firstPixel must be even. srcUYVY and
// dstRGB point at the start of the row, so an odd last pixel can reach back
// to the chroma of the group before it.
void convertRowTailUYVY2RGB_C(const uint8_t* srcUYVY, uint8_t* dstRGB, size_t width, size_t firstPixel);

// UYVY to BGR, blue first: the RGB row's colours in the other order.
void convertRowUYVY2BGR_C(const uint8_t* srcUYVY, uint8_t* dstBGR, size_t width);
void convertRowTailUYVY2BGR_C(const uint8_t* srcUYVY, uint8_t* dstBGR, size_t width, size_t firstPixel);

// UYVY to 4-byte BGRX and RGBX (X is 255): reads 2 * width bytes, writes
// 4 * width bytes; the same colours as the RGB row, odd last pixel included.
void convertRowUYVY2BGRX_C(const uint8_t* srcUYVY, uint8_t* dstBGRX, size_t width);
void convertRowUYVY2RGBX_C(const uint8_t* srcUYVY, uint8_t* dstRGBX, size_t width);
void convertRowTailUYVY2BGRX_C(const uint8_t* srcUYVY, uint8_t* dstBGRX, size_t width, size_t firstPixel);
void convertRowTailUYVY2RGBX_C(const uint8_t* srcUYVY, uint8_t* dstRGBX, size_t width, size_t firstPixel);

// 4-byte BGRX to 3-byte BGR: reads 4 * pixelCount, writes 3 * pixelCount bytes.
void copyRowBGRX2BGR_C(const uint8_t* srcBGRX, uint8_t* dstBGR, size_t pixelCount);

// 4-byte BGRX to 3-byte RGB (the channels turned round, X dropped).
void copyRowBGRX2RGB_C(const uint8_t* srcBGRX, uint8_t* dstRGB, size_t pixelCount);
// 4-byte BGRA to RGBA: bytes 0 and 2 of each pixel exchanged.
void copyRowBGRA2RGBA_C(const uint8_t* srcBGRA, uint8_t* dstRGBA, size_t pixelCount);

// 3-byte BGR to BGRX with filler 255: reads 3 * pixelCount, writes 4 * pixelCount bytes.
void expandRowBGR2BGRX_C(const uint8_t* srcBGR, uint8_t* dstBGRX, size_t pixelCount);

// The rows behind a sender's array views, each reading pixelCount pixels and
// writing 4 * pixelCount bytes:
// 3-byte RGB to BGRX with filler 255 (the channels turned round).
void expandRowRGB2BGRX_C(const uint8_t* srcRGB, uint8_t* dstBGRX, size_t pixelCount);
// 4-byte pixels with their bytes turned round: A R G B to B G R A.
void reverseRowARGB2BGRA_C(const uint8_t* srcARGB, uint8_t* dstBGRA, size_t pixelCount);
// 4-byte pixels with the fourth byte replaced by 255. The fourth byte of the
// last pixel is never read (a view of three channels ends before it).
void copyRowBGRA2BGRX_C(const uint8_t* srcBGRA, uint8_t* dstBGRX, size_t pixelCount);

#if defined(__x86_64__) || defined(__i386__)
void convertRowUYVY2RGB_SSSE3(const uint8_t* srcUYVY, uint8_t* dstRGB, size_t width);
void copyRowBGRX2BGR_SSSE3(const uint8_t* srcBGRX, uint8_t* dstBGR, size_t pixelCount);
void expandRowBGR2BGRX_SSSE3(const uint8_t* srcBGR, uint8_t* dstBGRX, size_t pixelCount);
void convertRowUYVY2BGRX_SSSE3(const uint8_t* srcUYVY, uint8_t* dstBGRX, size_t width);
void convertRowUYVY2RGBX_SSSE3(const uint8_t* srcUYVY, uint8_t* dstRGBX, size_t width);
void expandRowRGB2BGRX_SSSE3(const uint8_t* srcRGB, uint8_t* dstBGRX, size_t pixelCount);
void reverseRowARGB2BGRA_SSSE3(const uint8_t* srcARGB, uint8_t* dstBGRA, size_t pixelCount);
void copyRowBGRA2BGRX_SSSE3(const uint8_t* srcBGRA, uint8_t* dstBGRX, size_t pixelCount);
void convertRowUYVY2BGR_SSSE3(const uint8_t* srcUYVY, uint8_t* dstBGR, size_t width);
void copyRowBGRX2RGB_SSSE3(const uint8_t* srcBGRX, uint8_t* dstRGB, size_t pixelCount);
void copyRowBGRA2RGBA_SSSE3(const uint8_t* srcBGRA, uint8_t* dstRGBA, size_t pixelCount);

void convertRowUYVY2RGB_AVX2(const uint8_t* srcUYVY, uint8_t* dstRGB, size_t width);
void copyRowBGRX2BGR_AVX2(const uint8_t* srcBGRX, uint8_t* dstBGR, size_t pixelCount);
void expandRowBGR2BGRX_AVX2(const uint8_t* srcBGR, uint8_t* dstBGRX, size_t pixelCount);
void convertRowUYVY2BGRX_AVX2(const uint8_t* srcUYVY, uint8_t* dstBGRX, size_t width);
void convertRowUYVY2RGBX_AVX2(const uint8_t* srcUYVY, uint8_t* dstRGBX, size_t width);
void expandRowRGB2BGRX_AVX2(const uint8_t* srcRGB, uint8_t* dstBGRX, size_t pixelCount);
void reverseRowARGB2BGRA_AVX2(const uint8_t* srcARGB, uint8_t* dstBGRA, size_t pixelCount);
void copyRowBGRA2BGRX_AVX2(const uint8_t* srcBGRA, uint8_t* dstBGRX, size_t pixelCount);
void convertRowUYVY2BGR_AVX2(const uint8_t* srcUYVY, uint8_t* dstBGR, size_t width);
void copyRowBGRX2RGB_AVX2(const uint8_t* srcBGRX, uint8_t* dstRGB, size_t pixelCount);
void copyRowBGRA2RGBA_AVX2(const uint8_t* srcBGRA, uint8_t* dstRGBA, size_t pixelCount);
// The same bytes written with streaming (non-temporal) stores, which leave
// the cache alone: faster for pictures far larger than the cache, slower for
// pictures that are read again soon. They end with a store fence.
void convertRowUYVY2RGBStreaming_AVX2(const uint8_t* srcUYVY, uint8_t* dstRGB, size_t width);
void copyRowBGRX2BGRStreaming_AVX2(const uint8_t* srcBGRX, uint8_t* dstBGR, size_t pixelCount);
void expandRowBGR2BGRXStreaming_AVX2(const uint8_t* srcBGR, uint8_t* dstBGRX, size_t pixelCount);
void convertRowUYVY2BGRStreaming_AVX2(const uint8_t* srcUYVY, uint8_t* dstBGR, size_t width);
void copyRowBGRX2RGBStreaming_AVX2(const uint8_t* srcBGRX, uint8_t* dstRGB, size_t pixelCount);
#endif

#if defined(__aarch64__)
void convertRowUYVY2RGB_NEON(const uint8_t* srcUYVY, uint8_t* dstRGB, size_t width);
void copyRowBGRX2BGR_NEON(const uint8_t* srcBGRX, uint8_t* dstBGR, size_t pixelCount);
void expandRowBGR2BGRX_NEON(const uint8_t* srcBGR, uint8_t* dstBGRX, size_t pixelCount);
void convertRowUYVY2BGRX_NEON(const uint8_t* srcUYVY, uint8_t* dstBGRX, size_t width);
void convertRowUYVY2RGBX_NEON(const uint8_t* srcUYVY, uint8_t* dstRGBX, size_t width);
void expandRowRGB2BGRX_NEON(const uint8_t* srcRGB, uint8_t* dstBGRX, size_t pixelCount);
void reverseRowARGB2BGRA_NEON(const uint8_t* srcARGB, uint8_t* dstBGRA, size_t pixelCount);
void copyRowBGRA2BGRX_NEON(const uint8_t* srcBGRA, uint8_t* dstBGRX, size_t pixelCount);
void convertRowUYVY2BGR_NEON(const uint8_t* srcUYVY, uint8_t* dstBGR, size_t width);
void copyRowBGRX2RGB_NEON(const uint8_t* srcBGRX, uint8_t* dstRGB, size_t pixelCount);
void copyRowBGRA2RGBA_NEON(const uint8_t* srcBGRA, uint8_t* dstRGBA, size_t pixelCount);
#endif

}  // namespace kestrel::pixel
