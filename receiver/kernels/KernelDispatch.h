// Picks the row functions of the pixel kernels once per process: the widest
// instruction set that both this build and the processor support, or the
// scalar rows when the environment has KESTREL_SCALAR_KERNELS=1 at first use.
// Tests and benchmarks may switch sets at any time; every call after the
// switch uses the new set. Thread-safe; never blocks, never touches Python.
#pragma once

#include <cstddef>
#include <cstdint>

namespace pixel {

enum class Isa { C, SSSE3, AVX2, NEON };

struct RowSet {
  Isa isa;
  void (*convertRowUYVY2RGB)(const uint8_t* srcUYVY, uint8_t* dstRGB, size_t width);
  void (*copyRowBGRX2BGR)(const uint8_t* srcBGRX, uint8_t* dstBGR, size_t pixelCount);
  void (*expandRowBGR2BGRX)(const uint8_t* srcBGR, uint8_t* dstBGRX, size_t pixelCount);
};

const char* isaName(Isa isa);

// True when this build has rows for `isa` and the processor can run them.
bool isaSupported(Isa isa);

// The set every kernel call uses now.
const RowSet& activeRows();

// Makes `isa` the active set; false, and nothing changed, when unsupported.
bool selectIsa(Isa isa);

// The set chosen at first use (widest supported, or scalar when forced by the environment).
Isa defaultIsa();

}  // namespace pixel
