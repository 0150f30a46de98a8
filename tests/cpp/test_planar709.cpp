// The BT.709 planar rows: every vector row against the scalar row on the
// same input (widths across every block edge, buffers that end at an
// inaccessible page), and the scalar rows against the matrix in floating point.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "GuardedBuffer.h"
#include "Planar709.h"
#include "kernels/KernelDispatch.h"
#include "kernels/Rows709.h"

namespace {

void fillRandom(uint8_t* at, size_t bytes, unsigned seed) {
  std::mt19937 random(seed);
  for (size_t i = 0; i < bytes; ++i) at[i] = uint8_t(random());
}

using ToPlanes = void (*)(const uint8_t*, uint8_t*, uint8_t*, uint8_t*, size_t);
using FromPlanes = void (*)(const uint8_t*, const uint8_t*, const uint8_t*, uint8_t*, size_t);

struct RowSet {
  const char* name;
  ToPlanes toBGRX, toRGBX;
  FromPlanes fromBGRX, fromRGBX;
  bool supported;
};

std::vector<RowSet> vectorSets() {
  std::vector<RowSet> sets;
#if defined(__x86_64__) || defined(__i386__)
  sets.push_back({"SSSE3", kestrel::pixel::convertRowBGRX2I422_SSSE3,
                  kestrel::pixel::convertRowRGBX2I422_SSSE3, kestrel::pixel::convertRowI4222BGRX_SSSE3,
                  kestrel::pixel::convertRowI4222RGBX_SSSE3,
                  kestrel::pixel::isaSupported(kestrel::pixel::Isa::SSSE3)});
  sets.push_back({"AVX2", kestrel::pixel::convertRowBGRX2I422_AVX2, kestrel::pixel::convertRowRGBX2I422_AVX2,
                  kestrel::pixel::convertRowI4222BGRX_AVX2, kestrel::pixel::convertRowI4222RGBX_AVX2,
                  kestrel::pixel::isaSupported(kestrel::pixel::Isa::AVX2)});
#endif
  return sets;
}

const size_t widths[] = {0, 1, 2, 3, 7, 8, 9, 15, 16, 17, 31, 32, 33, 47, 1919, 1920};

TEST(Planar709Rows, VectorRowsWriteTheScalarBytes) {
  for (const RowSet& set : vectorSets()) {
    if (!set.supported) continue;
    for (size_t width : widths) {
      SCOPED_TRACE(std::string(set.name) + " width " + std::to_string(width));
      const size_t chroma = (width + 1) / 2;
      for (bool redFirst : {false, true}) {
        GuardedBuffer pixels(4 * width);
        fillRandom(pixels.data(), 4 * width, unsigned(width) + redFirst);
        GuardedBuffer y(width), u(chroma), v(chroma);
        std::vector<uint8_t> yC(width + 1), uC(chroma + 1), vC(chroma + 1);
        (redFirst ? kestrel::pixel::convertRowRGBX2I422_C : kestrel::pixel::convertRowBGRX2I422_C)(
            pixels.data(), yC.data(), uC.data(), vC.data(), width);
        (redFirst ? set.toRGBX : set.toBGRX)(pixels.data(), y.data(), u.data(), v.data(), width);
        EXPECT_EQ(y.contents(), std::vector<uint8_t>(yC.begin(), yC.begin() + width));
        EXPECT_EQ(u.contents(), std::vector<uint8_t>(uC.begin(), uC.begin() + chroma));
        EXPECT_EQ(v.contents(), std::vector<uint8_t>(vC.begin(), vC.begin() + chroma));

        // Every byte value of the planes, not only those the forward rows make.
        fillRandom(y.data(), width, 7 + unsigned(width));
        fillRandom(u.data(), chroma, 8 + unsigned(width));
        fillRandom(v.data(), chroma, 9 + unsigned(width));
        GuardedBuffer out(4 * width);
        std::vector<uint8_t> outC(4 * width);
        (redFirst ? kestrel::pixel::convertRowI4222RGBX_C : kestrel::pixel::convertRowI4222BGRX_C)(
            y.data(), u.data(), v.data(), outC.data(), width);
        (redFirst ? set.fromRGBX : set.fromBGRX)(y.data(), u.data(), v.data(), out.data(), width);
        EXPECT_EQ(out.contents(), outC);
      }
    }
  }
}

// The matrix as written in BT.709, in doubles.
void modelPlanes(double r, double g, double b, double& y, double& cb, double& cr) {
  const double ey = 0.2126 * r + 0.7152 * g + 0.0722 * b;
  y = 16 + ey * 219 / 255;
  cb = 128 + (b - ey) / 1.8556 * 224 / 255;
  cr = 128 + (r - ey) / 1.5748 * 224 / 255;
}

TEST(Planar709Rows, ScalarRowsFollowTheMatrix) {
  const size_t width = 4096;
  std::vector<uint8_t> bgrx(4 * width), y(width), u(width / 2), v(width / 2);
  fillRandom(bgrx.data(), bgrx.size(), 1);
  kestrel::pixel::convertRowBGRX2I422_C(bgrx.data(), y.data(), u.data(), v.data(), width);
  for (size_t x = 0; x < width; ++x) {
    const uint8_t* p = &bgrx[4 * x];
    double my, mcb, mcr;
    modelPlanes(p[2], p[1], p[0], my, mcb, mcr);
    ASSERT_NEAR(y[x], my, 0.51) << "pixel " << x;
    if (x % 2 == 1) {
      const uint8_t* q = p - 4;
      double qy, qcb, qcr;
      modelPlanes(q[2], q[1], q[0], qy, qcb, qcr);
      ASSERT_NEAR(u[x / 2], (mcb + qcb) / 2, 0.51) << "pair " << x / 2;
      ASSERT_NEAR(v[x / 2], (mcr + qcr) / 2, 0.51) << "pair " << x / 2;
    }
  }
  // The inverse of every plane triple a forward row can make lands within a
  // step of the exact inverse; the round trip within two steps a channel
  // where chroma is flat over a pair.
  std::vector<uint8_t> back(4 * width);
  for (size_t x = 0; x < width; x += 2) std::memcpy(&bgrx[4 * x + 4], &bgrx[4 * x], 4);
  kestrel::pixel::convertRowBGRX2I422_C(bgrx.data(), y.data(), u.data(), v.data(), width);
  kestrel::pixel::convertRowI4222BGRX_C(y.data(), u.data(), v.data(), back.data(), width);
  for (size_t i = 0; i < back.size(); ++i) {
    if (i % 4 == 3) {
      ASSERT_EQ(back[i], 255);
    } else {
      ASSERT_NEAR(back[i], bgrx[i], 2) << "byte " << i;
    }
  }
}

TEST(Planar709, PicturesWithPaddedRowsConvertRowByRow) {
  const size_t width = 37, rows = 5, stride = 4 * width + 12, yStride = width + 3, cStride = 19 + 2;
  std::vector<uint8_t> src(stride * rows), y(yStride * rows, 0xEE), u(cStride * rows, 0xEE),
      v(cStride * rows, 0xEE);
  fillRandom(src.data(), src.size(), 3);
  kestrel::pixel::Planar709::fromRGBX(src.data(), stride, true, y.data(), yStride, u.data(), v.data(),
                                      cStride, width, rows);
  for (size_t r = 0; r < rows; ++r) {
    uint8_t ry[width], ru[19], rv[19];
    kestrel::pixel::convertRowRGBX2I422_C(src.data() + r * stride, ry, ru, rv, width);
    EXPECT_EQ(0, std::memcmp(ry, &y[r * yStride], width)) << "row " << r;
    EXPECT_EQ(0, std::memcmp(ru, &u[r * cStride], 19)) << "row " << r;
    EXPECT_EQ(0, std::memcmp(rv, &v[r * cStride], 19)) << "row " << r;
    EXPECT_EQ(y[r * yStride + width], 0xEE) << "padding of row " << r;
  }
  std::vector<uint8_t> back(stride * rows, 0xEE);
  kestrel::pixel::Planar709::toRGBX(y.data(), yStride, u.data(), v.data(), cStride, false, back.data(),
                                    stride, width, rows);
  for (size_t r = 0; r < rows; ++r) {
    uint8_t row[4 * width];
    kestrel::pixel::convertRowI4222BGRX_C(&y[r * yStride], &u[r * cStride], &v[r * cStride], row, width);
    EXPECT_EQ(0, std::memcmp(row, &back[r * stride], 4 * width)) << "row " << r;
    EXPECT_EQ(back[r * stride + 4 * width], 0xEE) << "padding of row " << r;
  }
}

}  // namespace
