#include "kernels/KernelDispatch.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "kernels/Rows.h"
#include "kernels/Rows709.h"
#include "kernels/RowsPlanar.h"

namespace kestrel::pixel {

namespace {

// What a set leaves out: the streaming rows are its plain ones, and the
// BT.709 rows the scalar ones (NEON has none of its own yet).
RowSet completed(RowSet rows) {
  if (rows.convertRowUYVY2RGBStreaming == nullptr) rows.convertRowUYVY2RGBStreaming = rows.convertRowUYVY2RGB;
  if (rows.copyRowBGRX2BGRStreaming == nullptr) rows.copyRowBGRX2BGRStreaming = rows.copyRowBGRX2BGR;
  if (rows.expandRowBGR2BGRXStreaming == nullptr) rows.expandRowBGR2BGRXStreaming = rows.expandRowBGR2BGRX;
  if (rows.convertRowUYVY2BGRStreaming == nullptr) rows.convertRowUYVY2BGRStreaming = rows.convertRowUYVY2BGR;
  if (rows.copyRowBGRX2RGBStreaming == nullptr) rows.copyRowBGRX2RGBStreaming = rows.copyRowBGRX2RGB;
  if (rows.convertRowBGRX2I422 == nullptr) rows.convertRowBGRX2I422 = convertRowBGRX2I422_C;
  if (rows.convertRowRGBX2I422 == nullptr) rows.convertRowRGBX2I422 = convertRowRGBX2I422_C;
  if (rows.convertRowI4222BGRX == nullptr) rows.convertRowI4222BGRX = convertRowI4222BGRX_C;
  if (rows.convertRowI4222RGBX == nullptr) rows.convertRowI4222RGBX = convertRowI4222RGBX_C;
  if (rows.gatherRowNV12ToUYVY == nullptr) rows.gatherRowNV12ToUYVY = gatherRowNV12ToUYVY_C;
  if (rows.gatherRowI420ToUYVY == nullptr) rows.gatherRowI420ToUYVY = gatherRowI420ToUYVY_C;
  if (rows.narrowRowP216ToUYVY == nullptr) rows.narrowRowP216ToUYVY = narrowRowP216ToUYVY_C;
  if (rows.fillRowAlpha == nullptr) rows.fillRowAlpha = fillRowAlpha_C;
  if (rows.fillRowAlpha16 == nullptr) rows.fillRowAlpha16 = fillRowAlpha16_C;
  return rows;
}

// One initialiser per instruction set, each row by its name. Made when the
// library loads, not at compile time: under the sanitizers a function's
// address is no constant expression.
const RowSet rowsC = completed([] {
  RowSet rows{};
  rows.isa = Isa::C;
  rows.convertRowUYVY2RGB = convertRowUYVY2RGB_C;
  rows.copyRowBGRX2BGR = copyRowBGRX2BGR_C;
  rows.expandRowBGR2BGRX = expandRowBGR2BGRX_C;
  rows.convertRowUYVY2BGRX = convertRowUYVY2BGRX_C;
  rows.convertRowUYVY2RGBX = convertRowUYVY2RGBX_C;
  rows.expandRowRGB2BGRX = expandRowRGB2BGRX_C;
  rows.reverseRowARGB2BGRA = reverseRowARGB2BGRA_C;
  rows.copyRowBGRA2BGRX = copyRowBGRA2BGRX_C;
  rows.convertRowUYVY2BGR = convertRowUYVY2BGR_C;
  rows.copyRowBGRX2RGB = copyRowBGRX2RGB_C;
  rows.copyRowBGRA2RGBA = copyRowBGRA2RGBA_C;
  rows.convertRowBGRX2I422 = convertRowBGRX2I422_C;
  rows.convertRowRGBX2I422 = convertRowRGBX2I422_C;
  rows.convertRowI4222BGRX = convertRowI4222BGRX_C;
  rows.convertRowI4222RGBX = convertRowI4222RGBX_C;
  return rows;
}());
#if defined(__x86_64__) || defined(__i386__)
const RowSet rowsSSSE3 = completed([] {
  RowSet rows{};
  rows.isa = Isa::SSSE3;
  rows.convertRowUYVY2RGB = convertRowUYVY2RGB_SSSE3;
  rows.copyRowBGRX2BGR = copyRowBGRX2BGR_SSSE3;
  rows.expandRowBGR2BGRX = expandRowBGR2BGRX_SSSE3;
  rows.convertRowUYVY2BGRX = convertRowUYVY2BGRX_SSSE3;
  rows.convertRowUYVY2RGBX = convertRowUYVY2RGBX_SSSE3;
  rows.expandRowRGB2BGRX = expandRowRGB2BGRX_SSSE3;
  rows.reverseRowARGB2BGRA = reverseRowARGB2BGRA_SSSE3;
  rows.copyRowBGRA2BGRX = copyRowBGRA2BGRX_SSSE3;
  rows.convertRowUYVY2BGR = convertRowUYVY2BGR_SSSE3;
  rows.copyRowBGRX2RGB = copyRowBGRX2RGB_SSSE3;
  rows.copyRowBGRA2RGBA = copyRowBGRA2RGBA_SSSE3;
  rows.convertRowBGRX2I422 = convertRowBGRX2I422_SSSE3;
  rows.convertRowRGBX2I422 = convertRowRGBX2I422_SSSE3;
  rows.convertRowI4222BGRX = convertRowI4222BGRX_SSSE3;
  rows.convertRowI4222RGBX = convertRowI4222RGBX_SSSE3;
  rows.gatherRowNV12ToUYVY = gatherRowNV12ToUYVY_SSSE3;
  rows.gatherRowI420ToUYVY = gatherRowI420ToUYVY_SSSE3;
  rows.narrowRowP216ToUYVY = narrowRowP216ToUYVY_SSSE3;
  rows.fillRowAlpha = fillRowAlpha_SSSE3;
  rows.fillRowAlpha16 = fillRowAlpha16_SSSE3;
  return rows;
}());
const RowSet rowsAVX2 = completed([] {
  RowSet rows{};
  rows.isa = Isa::AVX2;
  rows.convertRowUYVY2RGB = convertRowUYVY2RGB_AVX2;
  rows.copyRowBGRX2BGR = copyRowBGRX2BGR_AVX2;
  rows.expandRowBGR2BGRX = expandRowBGR2BGRX_AVX2;
  rows.convertRowUYVY2BGRX = convertRowUYVY2BGRX_AVX2;
  rows.convertRowUYVY2RGBX = convertRowUYVY2RGBX_AVX2;
  rows.expandRowRGB2BGRX = expandRowRGB2BGRX_AVX2;
  rows.reverseRowARGB2BGRA = reverseRowARGB2BGRA_AVX2;
  rows.copyRowBGRA2BGRX = copyRowBGRA2BGRX_AVX2;
  rows.convertRowUYVY2BGR = convertRowUYVY2BGR_AVX2;
  rows.copyRowBGRX2RGB = copyRowBGRX2RGB_AVX2;
  rows.copyRowBGRA2RGBA = copyRowBGRA2RGBA_AVX2;
  rows.convertRowUYVY2RGBStreaming = convertRowUYVY2RGBStreaming_AVX2;
  rows.copyRowBGRX2BGRStreaming = copyRowBGRX2BGRStreaming_AVX2;
  rows.expandRowBGR2BGRXStreaming = expandRowBGR2BGRXStreaming_AVX2;
  rows.convertRowUYVY2BGRStreaming = convertRowUYVY2BGRStreaming_AVX2;
  rows.copyRowBGRX2RGBStreaming = copyRowBGRX2RGBStreaming_AVX2;
  rows.convertRowBGRX2I422 = convertRowBGRX2I422_AVX2;
  rows.convertRowRGBX2I422 = convertRowRGBX2I422_AVX2;
  rows.convertRowI4222BGRX = convertRowI4222BGRX_AVX2;
  rows.convertRowI4222RGBX = convertRowI4222RGBX_AVX2;
  // The planar rows are memory-bound: SSSE3's serve.
  rows.gatherRowNV12ToUYVY = gatherRowNV12ToUYVY_SSSE3;
  rows.gatherRowI420ToUYVY = gatherRowI420ToUYVY_SSSE3;
  rows.narrowRowP216ToUYVY = narrowRowP216ToUYVY_SSSE3;
  rows.fillRowAlpha = fillRowAlpha_SSSE3;
  rows.fillRowAlpha16 = fillRowAlpha16_SSSE3;
  return rows;
}());
#endif
#if defined(__aarch64__)
const RowSet rowsNEON = completed([] {
  RowSet rows{};
  rows.isa = Isa::NEON;
  rows.convertRowUYVY2RGB = convertRowUYVY2RGB_NEON;
  rows.copyRowBGRX2BGR = copyRowBGRX2BGR_NEON;
  rows.expandRowBGR2BGRX = expandRowBGR2BGRX_NEON;
  rows.convertRowUYVY2BGRX = convertRowUYVY2BGRX_NEON;
  rows.convertRowUYVY2RGBX = convertRowUYVY2RGBX_NEON;
  rows.expandRowRGB2BGRX = expandRowRGB2BGRX_NEON;
  rows.reverseRowARGB2BGRA = reverseRowARGB2BGRA_NEON;
  rows.copyRowBGRA2BGRX = copyRowBGRA2BGRX_NEON;
  rows.convertRowUYVY2BGR = convertRowUYVY2BGR_NEON;
  rows.copyRowBGRX2RGB = copyRowBGRX2RGB_NEON;
  rows.copyRowBGRA2RGBA = copyRowBGRA2RGBA_NEON;
  return rows;
}());
#endif

const RowSet* rowsFor(Isa isa) {
  switch (isa) {
    case Isa::C:
      return &rowsC;
#if defined(__x86_64__) || defined(__i386__)
    case Isa::SSSE3:
      return __builtin_cpu_supports("ssse3") ? &rowsSSSE3 : nullptr;
    case Isa::AVX2:
      // libgcc's check includes the operating system's saving of the ymm state.
      return __builtin_cpu_supports("avx2") ? &rowsAVX2 : nullptr;
#endif
#if defined(__aarch64__)
    case Isa::NEON:
      return &rowsNEON;  // part of every arm64 processor
#endif
    default:
      return nullptr;
  }
}

bool scalarForcedByEnvironment() {
  const char* value = std::getenv("KESTREL_SCALAR_KERNELS");
  return value != nullptr && std::strcmp(value, "1") == 0;
}

const RowSet* widestRows() {
  if (scalarForcedByEnvironment()) {
    return &rowsC;
  }
  for (Isa isa : {Isa::AVX2, Isa::NEON, Isa::SSSE3}) {
    if (const RowSet* rows = rowsFor(isa)) {
      return rows;
    }
  }
  return &rowsC;
}

const RowSet* defaultRows() {
  static const RowSet* const rows = widestRows();
  return rows;
}

std::atomic<const RowSet*> activeSet{nullptr};

}  // namespace

const char* isaName(Isa isa) {
  switch (isa) {
    case Isa::C:
      return "C";
    case Isa::SSSE3:
      return "SSSE3";
    case Isa::AVX2:
      return "AVX2";
    case Isa::NEON:
      return "NEON";
  }
  return "unknown";
}

bool isaSupported(Isa isa) { return rowsFor(isa) != nullptr; }

const RowSet& activeRows() {
  const RowSet* rows = activeSet.load(std::memory_order_acquire);
  if (rows == nullptr) {
    const RowSet* expected = nullptr;
    rows = defaultRows();
    // A concurrent selectIsa wins over the default.
    if (!activeSet.compare_exchange_strong(expected, rows, std::memory_order_acq_rel)) {
      rows = expected;
    }
  }
  return *rows;
}

bool selectIsa(Isa isa) {
  const RowSet* rows = rowsFor(isa);
  if (rows == nullptr) {
    return false;
  }
  activeSet.store(rows, std::memory_order_release);
  return true;
}

Isa defaultIsa() { return defaultRows()->isa; }

}  // namespace kestrel::pixel
