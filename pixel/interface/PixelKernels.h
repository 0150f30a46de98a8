// The pixel paths of capture, send and the library's colour conversion. Each
// picks, once per process, the widest vector version the processor supports;
// the scalar versions are the definition of the bytes. A source stride larger
// than the packed row means padded rows read that many bytes apart; equal,
// smaller or 0 means packed. An empty picture (width or height 0) reads and
// writes nothing, whatever the pointers. None of them allocates, blocks or
// touches Python; all may run on any thread at once on different buffers.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kestrel::pixel {

// 4-byte BGRX pixels to packed 3-byte BGR (the fourth byte dropped).
void copyBGRX2BGR(const uint8_t* srcBGRX, uint32_t srcStrideBytes, uint8_t* dstBGR, uint32_t width,
                  uint32_t height);

// 4-byte BGRX pixels to packed 3-byte RGB (channels turned round, X dropped).
void copyBGRX2RGB(const uint8_t* srcBGRX, uint32_t srcStrideBytes, uint8_t* dstRGB, uint32_t width,
                  uint32_t height);

// Contiguous 3-byte BGR pixels to BGRX with the filler byte 255.
void expandBGR2BGRX(const uint8_t* srcBGR, uint8_t* dstBGRX, size_t pixelCount);

// 4-byte pixels copied as they are into packed rows.
void copyBGRA(const uint8_t* srcBGRA, uint32_t srcStrideBytes, uint8_t* dstBGRA, uint32_t width,
              uint32_t height);

// 4-byte BGRA pixels to packed RGBA (bytes 0 and 2 exchanged).
void copyBGRA2RGBA(const uint8_t* srcBGRA, uint32_t srcStrideBytes, uint8_t* dstRGBA, uint32_t width,
                   uint32_t height);

// UYVY (4:2:2, studio range) to packed 3-byte RGB, red first (BT.601 in
// 8-bit integers; an odd last pixel takes the chroma of the last complete
// group), or BGR, the same colours blue first.
void convertUYVY2RGB(const uint8_t* srcUYVY, uint32_t srcStrideBytes, uint8_t* dstRGB, uint32_t width,
                     uint32_t height);
void convertUYVY2BGR(const uint8_t* srcUYVY, uint32_t srcStrideBytes, uint8_t* dstBGR, uint32_t width,
                     uint32_t height);

// UYVY (4:2:2, studio range) to packed 4-byte BGRX or RGBX with X 255: the
// colours of Converter::convertUYVY2RGB, its odd last pixel included.
void convertUYVY2BGRX(const uint8_t* srcUYVY, uint32_t srcStrideBytes, uint8_t* dstBGRX, uint32_t width,
                      uint32_t height);
void convertUYVY2RGBX(const uint8_t* srcUYVY, uint32_t srcStrideBytes, uint8_t* dstRGBX, uint32_t width,
                      uint32_t height);

// Views of 8-bit pictures (an array's data pointer and its byte strides, any
// of them negative) copied into packed rows of 4-byte pixels: channel c of
// pixel (row, column) goes to byte c of that pixel, and a fourth byte the
// view lacks is 255. Nothing is read outside the span from the lowest to the
// highest byte that the view addresses in each row.

// Any strides: channel c of pixel (i, j) is read at
// src + i * rowStrideBytes + j * pixelStrideBytes + c * channelStrideBytes.
void copyStridedView(const uint8_t* src, ptrdiff_t rowStrideBytes, ptrdiff_t pixelStrideBytes,
                     ptrdiff_t channelStrideBytes, uint32_t channels, uint8_t* dst, uint32_t width,
                     uint32_t height);

// Packed pixels of 3 or 4 channels whose channels run backwards (channel
// stride -1, an RGB array read as BGR through [..., ::-1]): src is channel 0
// of pixel (0, 0), the last byte of that pixel in memory.
void copyReversedChannels(const uint8_t* src, ptrdiff_t rowStrideBytes, uint32_t channels, uint8_t* dst,
                          uint32_t width, uint32_t height);

// The first three channels of 4-byte pixels (a BGRA array without its
// alpha, [..., :3]) to BGRX.
void copyBGRA2BGRX(const uint8_t* srcBGRA, ptrdiff_t rowStrideBytes, uint8_t* dstBGRX, uint32_t width,
                   uint32_t height);

}  // namespace kestrel::pixel
