// The pixel paths of capture and send. Each picks, once per process, the
// widest vector version the processor supports; the scalar versions are the
// definition of the bytes. A source stride larger than the packed row means
// padded rows read that many bytes apart; equal, smaller or 0 means packed.
// None of them allocates, blocks or touches Python.
#pragma once

#include <cstddef>
#include <cstdint>

namespace pixel {

// 4-byte BGRX pixels to packed 3-byte BGR (the fourth byte dropped).
void copyBGRX2BGR(const uint8_t* srcBGRX, uint32_t srcStrideBytes, uint8_t* dstBGR, uint32_t width,
                  uint32_t height);

// Contiguous 3-byte BGR pixels to BGRX with the filler byte 255.
void expandBGR2BGRX(const uint8_t* srcBGR, uint8_t* dstBGRX, size_t pixelCount);

// 4-byte pixels copied as they are into packed rows.
void copyBGRA(const uint8_t* srcBGRA, uint32_t srcStrideBytes, uint8_t* dstBGRA, uint32_t width,
              uint32_t height);

}  // namespace pixel
