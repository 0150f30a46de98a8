// Picks the row functions of the pixel kernels once per process: the widest
// instruction set that both this build and the processor support, or the
// scalar rows when the environment has KESTREL_SCALAR_KERNELS=1 at first use.
// Tests and benchmarks may switch sets at any time; every call after the
// switch uses the new set. Thread-safe; never blocks, never touches Python.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kestrel::pixel {

enum class Isa { C, SSSE3, AVX2, NEON };

struct RowSet {
  using ConvertRow = void (*)(const uint8_t* srcUYVY, uint8_t* dstRGB, size_t width);
  using CopyRow = void (*)(const uint8_t* srcBGRX, uint8_t* dstBGR, size_t pixelCount);
  using ExpandRow = void (*)(const uint8_t* srcBGR, uint8_t* dstBGRX, size_t pixelCount);
  using ToPlanesRow = void (*)(const uint8_t* srcPixels, uint8_t* dstY, uint8_t* dstU, uint8_t* dstV,
                               size_t width);
  using FromPlanesRow = void (*)(const uint8_t* srcY, const uint8_t* srcU, const uint8_t* srcV,
                                 uint8_t* dstPixels, size_t width);
  using GatherRow = void (*)(const uint8_t* srcY, const uint8_t* srcCbCr, uint8_t* dstUYVY, size_t width);
  using NarrowRow = void (*)(const uint16_t* srcY, const uint16_t* srcCbCr, uint8_t* dstUYVY, size_t width);
  using AlphaRow = void (*)(const uint8_t* srcAlpha, uint8_t* dstPixels, size_t width);
  using Alpha16Row = void (*)(const uint16_t* srcAlpha, uint8_t* dstPixels, size_t width);

  Isa isa;
  ConvertRow convertRowUYVY2RGB;
  CopyRow copyRowBGRX2BGR;
  ExpandRow expandRowBGR2BGRX;
  // Versions with streaming stores; the plain rows where the set has none.
  ConvertRow convertRowUYVY2RGBStreaming;
  CopyRow copyRowBGRX2BGRStreaming;
  ExpandRow expandRowBGR2BGRXStreaming;
  // UYVY to 4-byte pixels, X 255 (the library's conversion for receivers).
  ConvertRow convertRowUYVY2BGRX;
  ConvertRow convertRowUYVY2RGBX;
  // The rows behind a sender's array views.
  ExpandRow expandRowRGB2BGRX;
  CopyRow reverseRowARGB2BGRA;
  CopyRow copyRowBGRA2BGRX;
  // The receiver's rows in the other channel order, with streaming versions
  // as above.
  ConvertRow convertRowUYVY2BGR;
  ConvertRow convertRowUYVY2BGRStreaming;
  CopyRow copyRowBGRX2RGB;
  CopyRow copyRowBGRX2RGBStreaming;
  CopyRow copyRowBGRA2RGBA;
  // BT.709 between 4-byte pixels and 4:2:2 planes, for the codec
  // (kernels/Rows709.h, Planar709).
  ToPlanesRow convertRowBGRX2I422;
  ToPlanesRow convertRowRGBX2I422;
  FromPlanesRow convertRowI4222BGRX;
  FromPlanesRow convertRowI4222RGBX;
  // The planar FourCCs to UYVY, and alpha from a plane (kernels/RowsPlanar.h).
  GatherRow gatherRowNV12ToUYVY;
  FromPlanesRow gatherRowI420ToUYVY;
  NarrowRow narrowRowP216ToUYVY;
  AlphaRow fillRowAlpha;
  Alpha16Row fillRowAlpha16;
};

// Pictures whose output has at least this many bytes are written with
// streaming stores. Measured on a 32 MiB L3: no gain at 1080p BGR (6 MiB),
// about 25% at 1440p (11 MiB) and 15% at 4K; below it the picture stays in
// the cache for its reader.
constexpr size_t streamingOutputBytes = size_t{8} << 20;

const char* isaName(Isa isa);

// True when this build has rows for `isa` and the processor can run them.
bool isaSupported(Isa isa);

// The set every kernel call uses now.
const RowSet& activeRows();

// Makes `isa` the active set; false, and nothing changed, when unsupported.
bool selectIsa(Isa isa);

// The set chosen at first use (widest supported, or scalar when forced by the environment).
Isa defaultIsa();

}  // namespace kestrel::pixel
