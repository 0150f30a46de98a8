#include "kernels/KernelDispatch.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "kernels/Rows.h"

namespace kestrel::pixel {

namespace {

constexpr RowSet rowsC{Isa::C,
                       convertRowUYVY2RGB_C,
                       copyRowBGRX2BGR_C,
                       expandRowBGR2BGRX_C,
                       convertRowUYVY2RGB_C,
                       copyRowBGRX2BGR_C,
                       expandRowBGR2BGRX_C,
                       convertRowUYVY2BGRX_C,
                       convertRowUYVY2RGBX_C,
                       expandRowRGB2BGRX_C,
                       reverseRowARGB2BGRA_C,
                       copyRowBGRA2BGRX_C,
                       convertRowUYVY2BGR_C,
                       convertRowUYVY2BGR_C,
                       copyRowBGRX2RGB_C,
                       copyRowBGRX2RGB_C,
                       copyRowBGRA2RGBA_C};
#if defined(__x86_64__) || defined(__i386__)
constexpr RowSet rowsSSSE3{Isa::SSSE3,
                           convertRowUYVY2RGB_SSSE3,
                           copyRowBGRX2BGR_SSSE3,
                           expandRowBGR2BGRX_SSSE3,
                           convertRowUYVY2RGB_SSSE3,
                           copyRowBGRX2BGR_SSSE3,
                           expandRowBGR2BGRX_SSSE3,
                           convertRowUYVY2BGRX_SSSE3,
                           convertRowUYVY2RGBX_SSSE3,
                           expandRowRGB2BGRX_SSSE3,
                           reverseRowARGB2BGRA_SSSE3,
                           copyRowBGRA2BGRX_SSSE3,
                           convertRowUYVY2BGR_SSSE3,
                           convertRowUYVY2BGR_SSSE3,
                           copyRowBGRX2RGB_SSSE3,
                           copyRowBGRX2RGB_SSSE3,
                           copyRowBGRA2RGBA_SSSE3};
constexpr RowSet rowsAVX2{Isa::AVX2,
                          convertRowUYVY2RGB_AVX2,
                          copyRowBGRX2BGR_AVX2,
                          expandRowBGR2BGRX_AVX2,
                          convertRowUYVY2RGBStreaming_AVX2,
                          copyRowBGRX2BGRStreaming_AVX2,
                          expandRowBGR2BGRXStreaming_AVX2,
                          convertRowUYVY2BGRX_AVX2,
                          convertRowUYVY2RGBX_AVX2,
                          expandRowRGB2BGRX_AVX2,
                          reverseRowARGB2BGRA_AVX2,
                          copyRowBGRA2BGRX_AVX2,
                          convertRowUYVY2BGR_AVX2,
                          convertRowUYVY2BGRStreaming_AVX2,
                          copyRowBGRX2RGB_AVX2,
                          copyRowBGRX2RGBStreaming_AVX2,
                          copyRowBGRA2RGBA_AVX2};
#endif
#if defined(__aarch64__)
constexpr RowSet rowsNEON{Isa::NEON,
                          convertRowUYVY2RGB_NEON,
                          copyRowBGRX2BGR_NEON,
                          expandRowBGR2BGRX_NEON,
                          convertRowUYVY2RGB_NEON,
                          copyRowBGRX2BGR_NEON,
                          expandRowBGR2BGRX_NEON,
                          convertRowUYVY2BGRX_NEON,
                          convertRowUYVY2RGBX_NEON,
                          expandRowRGB2BGRX_NEON,
                          reverseRowARGB2BGRA_NEON,
                          copyRowBGRA2BGRX_NEON,
                          convertRowUYVY2BGR_NEON,
                          convertRowUYVY2BGR_NEON,
                          copyRowBGRX2RGB_NEON,
                          copyRowBGRX2RGB_NEON,
                          copyRowBGRA2RGBA_NEON};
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
