// How a picture of each video FourCC lies in memory: one or two runs of
// rows, each run's rows equally long and equally far apart. A run's stride
// is the record's line stride divided by the run's divisor (YV12 and I420
// chroma, UYVA alpha: half of it), and each run starts where the one before
// it ends. Packed, a run's stride is its row: the layout frames have on the
// wire, in shared slots and in the records a receiver hands out.
//
//   UYVY                yres rows of 2 * xres
//   BGRA BGRX RGBA RGBX yres rows of 4 * xres
//   UYVA                yres rows of 2 * xres; yres rows of xres (alpha, stride / 2)
//   P216                2 * yres rows of 2 * xres (Y, then Cb Cr, 16-bit)
//   PA16                3 * yres rows of 2 * xres (P216, then alpha)
//   NV12                yres * 3 / 2 rows of xres (Y, then Cb Cr)
//   YV12 I420           yres rows of xres; yres rows of xres / 2 (two chroma planes, stride / 2)
//
// Widths of 4:2:2 and 4:2:0 pictures are even, heights of 4:2:0 ones too.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kestrel::ndi {

struct PictureLayout {
  struct Run {
    size_t rows = 0;
    size_t rowBytes = 0;
    size_t strideDivisor = 1;
  };
  Run runs[2];
  int runCount = 0;

  // False for an unknown FourCC, negative sizes, or a width or height the
  // FourCC's subsampling does not divide.
  static bool of(uint32_t fourCC, int32_t xres, int32_t yres, PictureLayout& out);
  static bool knownFourCC(uint32_t fourCC);
  static bool hasAlpha(uint32_t fourCC);

  // The packed line stride: the first run's row.
  size_t lineBytes() const { return runs[0].rowBytes; }
  size_t packedBytes() const;
  // Whether the record's stride `strideBytes` leaves every run's rows room.
  bool strideFits(size_t strideBytes) const;
};

}  // namespace kestrel::ndi
