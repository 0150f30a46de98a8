#include "Planar709.h"

#include "kernels/KernelDispatch.h"

namespace kestrel::pixel {

void Planar709::fromRGBX(const uint8_t* srcPixels, size_t srcStrideBytes, bool redFirst, uint8_t* dstY,
                         size_t yStrideBytes, uint8_t* dstU, uint8_t* dstV, size_t chromaStrideBytes,
                         size_t width, size_t rows) {
  // The rows of the set chosen for the other kernels, so the one switch that
  // forces the scalar rows holds here too.
  const RowSet& set = activeRows();
  const RowSet::ToPlanesRow row = redFirst ? set.convertRowRGBX2I422 : set.convertRowBGRX2I422;
  for (size_t r = 0; r < rows; ++r) {
    row(srcPixels + r * srcStrideBytes, dstY + r * yStrideBytes, dstU + r * chromaStrideBytes,
        dstV + r * chromaStrideBytes, width);
  }
}

void Planar709::toRGBX(const uint8_t* srcY, size_t yStrideBytes, const uint8_t* srcU, const uint8_t* srcV,
                       size_t chromaStrideBytes, bool redFirst, uint8_t* dstPixels, size_t dstStrideBytes,
                       size_t width, size_t rows) {
  const RowSet& set = activeRows();
  const RowSet::FromPlanesRow row = redFirst ? set.convertRowI4222RGBX : set.convertRowI4222BGRX;
  for (size_t r = 0; r < rows; ++r) {
    row(srcY + r * yStrideBytes, srcU + r * chromaStrideBytes, srcV + r * chromaStrideBytes,
        dstPixels + r * dstStrideBytes, width);
  }
}

}  // namespace kestrel::pixel
