// Rows from the planar FourCCs to UYVY, and the alpha that 4-byte pixels
// take from a plane: the first step of a receiver's conversion of NV12,
// I420, YV12, P216 and the alpha FourCCs. Each _C row defines the bytes,
// with the contract of Rows.h. Widths are even (4:2:0 and 4:2:2 have
// whole chroma pairs); a 4:2:0 chroma row serves two luma rows.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kestrel::pixel {

// Y and interleaved Cb Cr to UYVY: reads width bytes of each, writes 2 * width.
void gatherRowNV12ToUYVY_C(const uint8_t* srcY, const uint8_t* srcCbCr, uint8_t* dstUYVY, size_t width);
// Y, Cb and Cr planes to UYVY: reads width, width / 2, width / 2 bytes.
void gatherRowI420ToUYVY_C(const uint8_t* srcY, const uint8_t* srcU, const uint8_t* srcV, uint8_t* dstUYVY,
                           size_t width);
// 16-bit Y and Cb Cr (P216) to 8-bit UYVY, each sample rounded to its top
// byte (saturating: 0xff80 and above become 255).
void narrowRowP216ToUYVY_C(const uint16_t* srcY, const uint16_t* srcCbCr, uint8_t* dstUYVY, size_t width);
// Byte 3 of each 4-byte pixel from an 8-bit alpha plane, or the top byte of
// a 16-bit one rounded as above; bytes 0..2 are left as they are.
void fillRowAlpha_C(const uint8_t* srcAlpha, uint8_t* dstPixels, size_t width);
void fillRowAlpha16_C(const uint16_t* srcAlpha, uint8_t* dstPixels, size_t width);

#if defined(__x86_64__) || defined(__i386__)
void gatherRowNV12ToUYVY_SSSE3(const uint8_t* srcY, const uint8_t* srcCbCr, uint8_t* dstUYVY, size_t width);
void gatherRowI420ToUYVY_SSSE3(const uint8_t* srcY, const uint8_t* srcU, const uint8_t* srcV,
                               uint8_t* dstUYVY, size_t width);
void narrowRowP216ToUYVY_SSSE3(const uint16_t* srcY, const uint16_t* srcCbCr, uint8_t* dstUYVY, size_t width);
void fillRowAlpha_SSSE3(const uint8_t* srcAlpha, uint8_t* dstPixels, size_t width);
void fillRowAlpha16_SSSE3(const uint16_t* srcAlpha, uint8_t* dstPixels, size_t width);
#endif

}  // namespace kestrel::pixel
