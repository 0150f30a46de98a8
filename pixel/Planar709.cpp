#include "Planar709.h"

#include "kernels/KernelDispatch.h"
#include "kernels/Rows709.h"

namespace kestrel::pixel {

namespace {

using ToPlanesRow = void (*)(const uint8_t*, uint8_t*, uint8_t*, uint8_t*, size_t);
using FromPlanesRow = void (*)(const uint8_t*, const uint8_t*, const uint8_t*, uint8_t*, size_t);

// Follows the row set chosen for the other kernels, so the one switch that
// forces the scalar rows holds here too. NEON has no 709 rows yet and uses
// the scalar ones.
ToPlanesRow toPlanesRow(bool redFirst) {
#if defined(__x86_64__) || defined(__i386__)
  switch (activeRows().isa) {
    case Isa::AVX2:
      return redFirst ? convertRowRGBX2I422_AVX2 : convertRowBGRX2I422_AVX2;
    case Isa::SSSE3:
      return redFirst ? convertRowRGBX2I422_SSSE3 : convertRowBGRX2I422_SSSE3;
    default:
      break;
  }
#endif
  return redFirst ? convertRowRGBX2I422_C : convertRowBGRX2I422_C;
}

FromPlanesRow fromPlanesRow(bool redFirst) {
#if defined(__x86_64__) || defined(__i386__)
  switch (activeRows().isa) {
    case Isa::AVX2:
      return redFirst ? convertRowI4222RGBX_AVX2 : convertRowI4222BGRX_AVX2;
    case Isa::SSSE3:
      return redFirst ? convertRowI4222RGBX_SSSE3 : convertRowI4222BGRX_SSSE3;
    default:
      break;
  }
#endif
  return redFirst ? convertRowI4222RGBX_C : convertRowI4222BGRX_C;
}

}  // namespace

void Planar709::fromRGBX(const uint8_t* srcPixels, size_t srcStrideBytes, bool redFirst, uint8_t* dstY,
                         size_t yStrideBytes, uint8_t* dstU, uint8_t* dstV, size_t chromaStrideBytes,
                         size_t width, size_t rows) {
  const ToPlanesRow row = toPlanesRow(redFirst);
  for (size_t r = 0; r < rows; ++r) {
    row(srcPixels + r * srcStrideBytes, dstY + r * yStrideBytes, dstU + r * chromaStrideBytes,
        dstV + r * chromaStrideBytes, width);
  }
}

void Planar709::toRGBX(const uint8_t* srcY, size_t yStrideBytes, const uint8_t* srcU, const uint8_t* srcV,
                       size_t chromaStrideBytes, bool redFirst, uint8_t* dstPixels, size_t dstStrideBytes,
                       size_t width, size_t rows) {
  const FromPlanesRow row = fromPlanesRow(redFirst);
  for (size_t r = 0; r < rows; ++r) {
    row(srcY + r * yStrideBytes, srcU + r * chromaStrideBytes, srcV + r * chromaStrideBytes,
        dstPixels + r * dstStrideBytes, width);
  }
}

}  // namespace kestrel::pixel
