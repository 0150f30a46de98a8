// The pixel kernels against a direct model of their bytes, on every row set
// this processor can run, and every vector row against its scalar row.
// Buffers sit between PROT_NONE pages, so a read or write past either end
// faults instead of passing unnoticed. The colour model here is written from
// the definition of BT.601 in its 8-bit integer form, apart from the product.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <ostream>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "Converter.h"
#include "GuardedBuffer.h"
#include "PixelKernels.h"
#include "kernels/KernelDispatch.h"
#include "kernels/RowsPlanar.h"

namespace kestrel::pixel {
// Names the row set in gtest's messages.
void PrintTo(Isa isa, std::ostream* out) { *out << isaName(isa); }
}  // namespace kestrel::pixel

namespace {

using kestrel::pixel::Isa;

// The conversion written straight from its definition, one pixel at a time.
uint8_t clip(int32_t value) { return static_cast<uint8_t>(value < 0 ? 0 : value > 255 ? 255 : value); }

// Eight-bit fixed point: the factors are scaled by 256, 128 rounds, and the shift drops the
// fraction. Red in U 90, Y 81, V 240 gives c 65, d -38, e 112, so R is (19370 + 45808 + 128) >> 8
// = 255. The result is in R, G, B order whatever the converter under test writes.
void modelPixel(int32_t y, int32_t u, int32_t v, uint8_t* rgb) {
  // Signed differences are needed: luma below 16 and chroma below 128 go negative, and the sums
  // below can leave 0..255 on both sides before clip() brings them back.
  const int32_t c = y - 16, d = u - 128, e = v - 128;
  rgb[0] = clip((298 * c + 409 * e + 128) >> 8);
  rgb[1] = clip((298 * c - 100 * d - 208 * e + 128) >> 8);
  // For the same red, B is (19370 - 19608 + 128) >> 8 = -1, which clip() turns into 0. Clipping
  // has to follow the shift, since a cast alone would wrap -1 to 255.
  rgb[2] = clip((298 * c + 516 * d + 128) >> 8);
}

// Where R, G and B of a pixel go, and how many bytes it has; a fourth byte is 255.
struct Order {
  // The first three are byte offsets inside one output pixel, not colour values, and pixelBytes is
  // the distance from one pixel to the next.
  int red, green, blue, pixelBytes;
};
// With these orders pure red (255, 0, 0) becomes 255 0 0 in RGB, 0 0 255 255 in BGRX and 255 0 0
// 255 in RGBX.
constexpr Order orderRGB{0, 1, 2, 3};
constexpr Order orderBGRX{2, 1, 0, 4};
constexpr Order orderRGBX{0, 1, 2, 4};

// Computes the pixel in R, G, B order first and then places the three bytes, so each converter is
// held to the same arithmetic and differs only in its Order.
void modelPixelIn(const Order& order, int32_t y, int32_t u, int32_t v, uint8_t* out) {
  uint8_t rgb[3];
  modelPixel(y, u, v, rgb);
  out[order.red] = rgb[0];
  out[order.green] = rgb[1];
  out[order.blue] = rgb[2];
  // A three-byte order must not reach out[3]: that byte is the first of the next pixel, or lies
  // past the end of the picture for the last one.
  if (order.pixelBytes == 4) {
    out[3] = 255;
  }
}

// srcRowBytes is the real distance between row starts, already resolved by the caller, so 0 does
// not mean packed here. The output rows are packed, whatever the source padding.
std::vector<uint8_t> modelUYVY(const Order& order, const uint8_t* src, size_t srcRowBytes, uint32_t width,
                               uint32_t height) {
  // A width or height of 0 gives an empty vector, and the loops below then do not run a pixel.
  std::vector<uint8_t> out(static_cast<size_t>(order.pixelBytes) * width * height);
  for (uint32_t r = 0; r < height; ++r) {
    const uint8_t* row = src + r * srcRowBytes;
    for (uint32_t x = 0; x < width; ++x) {
      uint8_t* pixel = &out[(size_t{r} * width + x) * order.pixelBytes];
      // True for each pixel that has a partner: the whole of an even row and all but the last
      // pixel of an odd one.
      if (x + 1 < width || width % 2 == 0) {
        // Two pixels share the four bytes U Y V Y. Pixel 5 lies in the group at byte 8 and takes
        // its luma from group[3], which is byte 11 of the row; pixel 4 takes group[1], byte 9.
        const uint8_t* group = row + 4 * (x / 2);
        modelPixelIn(order, group[1 + 2 * (x % 2)], group[0], group[2], pixel);
      } else if (width >= 3) {
        // At width 5 the last pixel is x = 4: its group is the one at byte 4 and its luma is
        // row[9]. The U at row[8] has no V to go with it and is left out.
        const uint8_t* group = row + 4 * (x / 2 - 1);  // the last complete group
        modelPixelIn(order, row[2 * x + 1], group[0], group[2], pixel);
      } else {
        modelPixelIn(order, row[1], row[0], 128, pixel);  // one pixel: U and Y only, V neutral
      }
    }
  }
  return out;
}

// This and the next two functions fix the order, which gives modelUYVY the four-argument form that
// Kernel::model calls.
std::vector<uint8_t> modelUYVY2RGB(const uint8_t* src, size_t srcRowBytes, uint32_t width, uint32_t height) {
  return modelUYVY(orderRGB, src, srcRowBytes, width, height);
}

std::vector<uint8_t> modelUYVY2BGRX(const uint8_t* src, size_t srcRowBytes, uint32_t width, uint32_t height) {
  return modelUYVY(orderBGRX, src, srcRowBytes, width, height);
}

std::vector<uint8_t> modelUYVY2RGBX(const uint8_t* src, size_t srcRowBytes, uint32_t width, uint32_t height) {
  return modelUYVY(orderRGBX, src, srcRowBytes, width, height);
}

// Walks the source by srcRowBytes but appends only three bytes a pixel, so both the fourth byte
// and the row padding disappear from the result.
std::vector<uint8_t> modelBGRX2BGR(const uint8_t* src, size_t srcRowBytes, uint32_t width, uint32_t height) {
  std::vector<uint8_t> out;
  for (uint32_t r = 0; r < height; ++r) {
    for (uint32_t x = 0; x < width; ++x) {
      const uint8_t* p = src + r * srcRowBytes + 4 * x;
      out.insert(out.end(), p, p + 3);
    }
  }
  return out;
}

// Copies whole pixels, so the fourth byte comes from the source and is not replaced by 255; only
// the padding between rows is dropped.
std::vector<uint8_t> modelBGRA(const uint8_t* src, size_t srcRowBytes, uint32_t width, uint32_t height) {
  std::vector<uint8_t> out;
  for (uint32_t r = 0; r < height; ++r) {
    out.insert(out.end(), src + r * srcRowBytes, src + r * srcRowBytes + 4 * width);
  }
  return out;
}

// The kernel it models takes a pixel count and no stride, so the picture is one run of width *
// height pixels. The row length is accepted only to match the signature of the other models.
std::vector<uint8_t> modelBGR2BGRX(const uint8_t* src, size_t /*srcRowBytes*/, uint32_t width,
                                   uint32_t height) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i < size_t{width} * height; ++i) {
    out.insert(out.end(), src + 3 * i, src + 3 * i + 3);
    out.push_back(255);
  }
  return out;
}

// Puts kernels with different argument lists behind one call, next to the model that defines their
// bytes, so one loop can test them all.
struct Kernel {
  const char* name;
  uint32_t srcPixelBytes;
  uint32_t dstPixelBytes;
  // When false, run ignores its stride argument, so the tests give such a kernel packed rows only.
  bool takesStride;
  // stride is the raw argument of the kernel and may be 0 or less than a packed row, which the
  // kernel must read as packed.
  std::function<void(const uint8_t* src, uint32_t stride, uint8_t* dst, uint32_t width, uint32_t height)> run;
  // srcRowBytes is the distance the test worked out from that stride. The model does not apply the
  // stride rule itself, so a kernel that applies it wrongly disagrees with the model.
  std::function<std::vector<uint8_t>(const uint8_t* src, size_t srcRowBytes, uint32_t width, uint32_t height)>
      model;
};

// A new kernel gets the width, stride and empty-picture tests by being added here. The pixel sizes
// must be right, since the tests size both guarded buffers from them.
const Kernel kernels[] = {
    {"convertUYVY2RGB", 2, 3, true,
     [](const uint8_t* s, uint32_t st, uint8_t* d, uint32_t w, uint32_t h) {
       // Converter takes the stride last, while the free functions below take it right after the
       // source.
       Converter::convertUYVY2RGB(s, d, w, h, st);
     },
     modelUYVY2RGB},
    {"convertUYVY2BGRX", 2, 4, true,
     [](const uint8_t* s, uint32_t st, uint8_t* d, uint32_t w, uint32_t h) {
       kestrel::pixel::convertUYVY2BGRX(s, st, d, w, h);
     },
     modelUYVY2BGRX},
    {"convertUYVY2RGBX", 2, 4, true,
     [](const uint8_t* s, uint32_t st, uint8_t* d, uint32_t w, uint32_t h) {
       kestrel::pixel::convertUYVY2RGBX(s, st, d, w, h);
     },
     modelUYVY2RGBX},
    {"copyBGRX2BGR", 4, 3, true,
     [](const uint8_t* s, uint32_t st, uint8_t* d, uint32_t w, uint32_t h) {
       kestrel::pixel::copyBGRX2BGR(s, st, d, w, h);
     },
     modelBGRX2BGR},
    {"copyBGRA", 4, 4, true,
     [](const uint8_t* s, uint32_t st, uint8_t* d, uint32_t w, uint32_t h) {
       kestrel::pixel::copyBGRA(s, st, d, w, h);
     },
     modelBGRA},
    {"expandBGR2BGRX", 3, 4, false,
     [](const uint8_t* s, uint32_t, uint8_t* d, uint32_t w, uint32_t h) {
       // The count is widened before the multiplication, so it is formed in size_t and not in 32
       // bits.
       kestrel::pixel::expandBGR2BGRX(s, d, size_t{w} * h);
     },
     modelBGR2BGRX},
};

// Runs each test once per row set, with that set forced.
class PixelKernels : public ::testing::TestWithParam<Isa> {
 protected:
  // A skip or a failed assertion here keeps the test body from running, so no body runs on a row
  // set other than its parameter.
  void SetUp() override {
    if (!kestrel::pixel::isaSupported(GetParam())) {
      GTEST_SKIP() << kestrel::pixel::isaName(GetParam()) << " is not available on this processor or build";
    }
    ASSERT_TRUE(kestrel::pixel::selectIsa(GetParam()));
    // Confirms that the selection took effect. Without it a test could pass while running the rows
    // of another set.
    ASSERT_EQ(kestrel::pixel::activeRows().isa, GetParam());
  }
  // The selection outlives a test, and some bodies switch it themselves, so it is put back after
  // each one. googletest calls TearDown after a skipped SetUp too.
  void TearDown() override { kestrel::pixel::selectIsa(kestrel::pixel::defaultIsa()); }
};

// Builds the trace text of a failing case. The stride shown is the argument given to the kernel,
// so 0 can stand beside a row that is not empty.
std::string describe(const Kernel& kernel, uint32_t width, uint32_t height, uint32_t stride,
                     const char* where) {
  return std::string(kernel.name) + " " + std::to_string(width) + "x" + std::to_string(height) + " stride " +
         std::to_string(stride) + " " + where;
}

// Widths across every block edge of every row set, odd heights, packed and
// padded sources, buffers flush with the upper guard or shifted off alignment.
TEST_P(PixelKernels, MatchModelAcrossWidthsHeightsStridesAndAlignments) {
  // Offsets are in bytes and are handed to GuardedBuffer as they are, atEnd being its own marker
  // for a buffer that ends at the upper guard.
  struct Placement {
    const char* name;
    size_t srcOffset;
    size_t dstOffset;
  };
  const Placement placements[] = {
      {"flush with the guard", GuardedBuffer::atEnd, GuardedBuffer::atEnd},
      {"aligned to the page", 0, 0},
      {"off by 1 and 3", 1, 3},
      {"off by 7 and 13", 7, 13},
  };
  // A new seed for each case varies the bytes, and because the loops run in a fixed order a
  // failure comes back with the same data.
  uint32_t seed = 1;
  for (const Kernel& kernel : kernels) {
    for (uint32_t width = 0; width <= 70; ++width) {
      for (uint32_t height : {1u, 3u, 5u}) {
        const uint32_t packed = kernel.srcPixelBytes * width;
        // Stride 0 asks for packed rows and goes to every kernel; packed + 5 is added only where
        // the kernel has a stride argument.
        std::vector<uint32_t> strides = {0};
        if (kernel.takesStride) {
          strides.push_back(packed + 5);
        }
        for (uint32_t stride : strides) {
          // The same rule the kernels must follow: only a stride above the packed row counts. UYVY
          // at width 7 has 14 packed bytes, so stride 0 gives rows 14 apart and stride 19 gives
          // rows 19 apart; three padded rows then take 2 * 19 + 14 = 52 bytes.
          const size_t srcRowBytes = stride > packed ? stride : packed;
          for (const Placement& placement : placements) {
            SCOPED_TRACE(describe(kernel, width, height, stride, placement.name));
            // The last padded row ends at its pixels: nothing after them is readable.
            const size_t srcBytes = height == 0 || width == 0 ? 0 : srcRowBytes * (height - 1) + packed;
            GuardedBuffer src(srcBytes, placement.srcOffset);
            GuardedBuffer dst(size_t{kernel.dstPixelBytes} * width * height, placement.dstOffset);
            src.fillRandom(seed++);
            kernel.run(src.data(), stride, dst.data(), width, height);
            // Compares length and bytes at once. ASSERT ends the test at the first bad case, so
            // one fault does not print thousands of failures.
            ASSERT_EQ(dst.contents(), kernel.model(src.data(), srcRowBytes, width, height));
            // A buffer that does not fill its pages has room on at least one side where a stray
            // write would not fault, so that room is checked separately.
            ASSERT_TRUE(dst.slackIntact());
          }
        }
      }
    }
  }
}

// The three UYVY converters, each with where its colours go.
struct UYVYConverter {
  // Narrower than Kernel: rows are packed, and the order is kept apart so that expected bytes can
  // be built from R, G, B values.
  const char* name;
  Order order;
  void (*convert)(const uint8_t* src, uint8_t* dst, uint32_t width, uint32_t height);
};

// Each entry passes stride 0, so the source must hold packed rows of 2 * width bytes. The lambdas
// capture nothing and so convert to plain function pointers.
const UYVYConverter converters[] = {
    {"convertUYVY2RGB", orderRGB,
     [](const uint8_t* s, uint8_t* d, uint32_t w, uint32_t h) { Converter::convertUYVY2RGB(s, d, w, h, 0); }},
    {"convertUYVY2BGRX", orderBGRX,
     [](const uint8_t* s, uint8_t* d, uint32_t w, uint32_t h) {
       kestrel::pixel::convertUYVY2BGRX(s, 0, d, w, h);
     }},
    {"convertUYVY2RGBX", orderRGBX,
     [](const uint8_t* s, uint8_t* d, uint32_t w, uint32_t h) {
       kestrel::pixel::convertUYVY2RGBX(s, 0, d, w, h);
     }},
};

// R, G, B of a pixel (and 255 for a fourth byte) placed in a converter's order.
std::vector<uint8_t> inOrder(const Order& order, const uint8_t* rgb, size_t pixels) {
  // Filling with 255 first settles the fourth byte of the four-byte orders; the loop then writes
  // only the three colours.
  std::vector<uint8_t> out(pixels * static_cast<size_t>(order.pixelBytes), 255);
  for (size_t p = 0; p < pixels; ++p) {
    out[p * order.pixelBytes + order.red] = rgb[3 * p];
    out[p * order.pixelBytes + order.green] = rgb[3 * p + 1];
    out[p * order.pixelBytes + order.blue] = rgb[3 * p + 2];
  }
  return out;
}

// Every (U, Y, V) triple: row U * 256 + V holds Y = 0..255 in 128 groups, once
// with Y rising left to right and once with each pair swapped, so every
// triple meets both luma positions of a group.
TEST_P(PixelKernels, ConvertersMatchModelOnEveryTriple) {
  // 65536 rows of 256 pixels are 2^24 pixels, one for each combination of three bytes.
  const uint32_t width = 256, height = 65536;
  std::vector<uint8_t> src(size_t{2} * width * height);
  // Sized for four-byte pixels and reused by all the converters; a three-byte one fills only the
  // first three quarters.
  std::vector<uint8_t> dst(size_t{4} * width * height);
  for (bool swapped : {false, true}) {
    for (uint32_t row = 0; row < height; ++row) {
      uint8_t* group = &src[size_t{row} * width * 2];
      for (uint32_t p = 0; p < width / 2; ++p, group += 4) {
        // Row 23280 is 0x5AF0: its high byte gives U 90 and its low byte V 240, the chroma of the
        // red example.
        group[0] = static_cast<uint8_t>(row >> 8);
        // Group 40 holds luma 80 then 81, and 81 then 80 when swapped. One pass alone would test
        // even values only on the left of a pair and odd ones only on the right.
        group[1] = static_cast<uint8_t>(2 * p + (swapped ? 1 : 0));
        group[2] = static_cast<uint8_t>(row);
        group[3] = static_cast<uint8_t>(2 * p + (swapped ? 0 : 1));
      }
    }
    for (const UYVYConverter& converter : converters) {
      converter.convert(src.data(), dst.data(), width, height);
      const size_t bytes = static_cast<size_t>(converter.order.pixelBytes);
      uint8_t expected[4];
      for (size_t pixel = 0; pixel < size_t{width} * height; ++pixel) {
        // Clearing the lowest bit gives the first pixel of the pair, and two bytes a pixel give
        // its group: pixel 5 leads to byte 8, with its luma at byte 11. This holds across rows
        // because they are packed and of even width.
        const uint8_t* group = &src[(pixel & ~size_t{1}) * 2];
        const uint8_t y = group[1 + 2 * (pixel & 1)];
        modelPixelIn(converter.order, y, group[0], group[2], expected);
        const uint8_t* got = &dst[pixel * bytes];
        // Two passes of three converters compare about 100 million pixels, so a plain memcmp does
        // the work and gtest is called only on a mismatch. The length keeps the unused expected[3]
        // out of three-byte comparisons.
        if (std::memcmp(expected, got, bytes) != 0) {
          std::string gotText, wantText;
          for (size_t k = 0; k < bytes; ++k) {
            gotText += " " + std::to_string(got[k]);
            wantText += " " + std::to_string(expected[k]);
          }
          // FAIL returns from the test, so only the first wrong triple is reported, with the
          // inputs needed to work it out by hand.
          FAIL() << converter.name << ": U " << int{group[0]} << " Y " << int{y} << " V " << int{group[2]}
                 << (swapped ? " swapped" : "") << ": got" << gotText << ", want" << wantText;
        }
      }
    }
  }
}

// The worked examples of the conversion, as one group and repeated across a
// row wide enough for the vector blocks, in each converter's order.
TEST_P(PixelKernels, ConvertersGiveWorkedExamples) {
  // uyvy is one group of two pixels, and rgb holds both of them as R, G, B; inOrder() rearranges
  // them for each converter.
  struct Case {
    const char* name;
    uint8_t uyvy[4];
    uint8_t rgb[6];
  };
  // The numbers can be checked against modelPixel. In "clipping", c is 219 and e is 127, so G is
  // (65262 - 26416 + 128) >> 8 = 152, while R comes to 458 and is cut to 255. Luma 236 gives 65688
  // >> 8 = 256, the first luma whose grey needs the upper clip.
  const Case cases[] = {
      {"white", {128, 235, 128, 235}, {255, 255, 255, 255, 255, 255}},
      {"black", {128, 16, 128, 16}, {0, 0, 0, 0, 0, 0}},
      {"black and white", {128, 16, 128, 235}, {0, 0, 0, 255, 255, 255}},
      {"red", {90, 81, 240, 81}, {255, 0, 0, 255, 0, 0}},
      {"clipping", {128, 235, 255, 235}, {255, 152, 255, 255, 152, 255}},
      {"mid grey", {128, 126, 128, 126}, {128, 128, 128, 128, 128, 128}},
      {"luma below 16 clips to 0", {128, 0, 128, 15}, {0, 0, 0, 0, 0, 0}},
      {"luma above 235 clips to 255", {128, 236, 128, 255}, {255, 255, 255, 255, 255, 255}},
  };
  for (const UYVYConverter& converter : converters) {
    for (const Case& c : cases) {
      // Width 2 is a single group, and width 96 repeats it 48 times, so the same values are met at
      // many positions of a block.
      for (uint32_t width : {2u, 96u}) {
        SCOPED_TRACE(std::string(converter.name) + " " + c.name + " width " + std::to_string(width));
        std::vector<uint8_t> src, expected;
        const std::vector<uint8_t> group = inOrder(converter.order, c.rgb, 2);
        for (uint32_t p = 0; p < width / 2; ++p) {
          src.insert(src.end(), c.uyvy, c.uyvy + 4);
          expected.insert(expected.end(), group.begin(), group.end());
        }
        std::vector<uint8_t> dst(expected.size());
        converter.convert(src.data(), dst.data(), width, 1);
        // EXPECT lets the remaining examples run, so one run shows which colours are wrong and
        // which are right.
        EXPECT_EQ(dst, expected);
      }
    }
  }
}

// An unpaired last pixel takes the chroma of the last complete group, never
// its own trailing U; a lone pixel has only U and Y and uses neutral V.
TEST_P(PixelKernels, ConvertersOddLastPixel) {
  // uyvy holds exactly two bytes a pixel, so an odd width ends after a U and a Y, with no V in the
  // buffer to read.
  struct Case {
    const char* name;
    uint32_t width;
    std::vector<uint8_t> uyvy;
    std::vector<uint8_t> rgb;
  };
  // In the first case the trailing U is 0. Using it with V 240 would give green (19370 + 12800 -
  // 23296 + 128) >> 8 = 35 instead of 0. In the last case U 255 gives d 127 and c 110, so G is
  // 20208 >> 8 = 78 and B is cut from 384 to 255.
  const Case cases[] = {
      {"width 3 uses the red group's chroma", 3, {90, 81, 240, 81, 0, 81}, {255, 0, 0, 255, 0, 0, 255, 0, 0}},
      {"width 1 white with neutral V", 1, {128, 235}, {255, 255, 255}},
      {"width 1 takes its own U", 1, {255, 126}, {128, 78, 255}},
  };
  for (const UYVYConverter& converter : converters) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(converter.name) + " " + c.name);
      const std::vector<uint8_t> expected = inOrder(converter.order, c.rgb.data(), c.width);
      // The buffer is as long as the row, 6 bytes for width 3 and 2 bytes for width 1, so the
      // missing V is outside it.
      GuardedBuffer src(c.uyvy.size());
      std::memcpy(src.data(), c.uyvy.data(), c.uyvy.size());
      GuardedBuffer dst(expected.size());
      converter.convert(src.data(), dst.data(), c.width, 1);
      EXPECT_EQ(dst.contents(), expected);
    }
  }
}

// An empty picture touches neither buffer: both point at inaccessible pages.
TEST_P(PixelKernels, EmptyPicturesTouchNothing) {
  struct Case {
    const char* name;
    uint32_t width;
    uint32_t height;
  };
  // Either dimension alone can be 0. A large width with no rows catches code that handles a first
  // row before it looks at the height.
  const Case cases[] = {{"0 x 5", 0, 5}, {"5 x 0", 5, 0}, {"0 x 0", 0, 0}, {"4096 x 0", 4096, 0}};
  GuardedBuffer src(0), dst(0);
  for (const Kernel& kernel : kernels) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(kernel.name) + " " + c.name);
      // Nothing is asserted: returning without a fault is the result. The stride of 65536 is above
      // the packed row of each case, the longest being 16384 bytes, so a kernel that uses strides
      // cannot treat these as packed rows.
      kernel.run(src.data(), 1 << 16, dst.data(), c.width, c.height);
    }
  }
}

// 2 x 1 reads exactly 4 source bytes and writes exactly 6; 4 x 2 takes its
// second row from source bytes 8-15 into destination bytes 12-23.
TEST_P(PixelKernels, ConverterSmallPicturesStayInTheirBytes) {
  {
    GuardedBuffer src(4, 0), dst(6, 0);
    const uint8_t white[] = {128, 235, 128, 235};
    std::memcpy(src.data(), white, 4);
    Converter::convertUYVY2RGB(src.data(), dst.data(), 2, 1, 0);
    // White has the same value in all three channels, so this checks how far the writes go and not
    // the channel order.
    EXPECT_EQ(dst.contents(), std::vector<uint8_t>(6, 255));
    EXPECT_TRUE(dst.slackIntact());
  }
  {
    GuardedBuffer src(16), dst(24);
    // The first eight bytes are a black row and the last eight a white one, so a second row read
    // from or written to the wrong place changes the result.
    const uint8_t rows[] = {128, 16, 128, 16, 128, 16, 128, 16, 128, 235, 128, 235, 128, 235, 128, 235};
    std::memcpy(src.data(), rows, 16);
    Converter::convertUYVY2RGB(src.data(), dst.data(), 4, 2, 0);
    // resize() gives 255 only to the elements it adds: bytes 0-11 stay 0 for the black row and
    // bytes 12-23 become white.
    std::vector<uint8_t> expected(12, 0);
    expected.resize(24, 255);
    EXPECT_EQ(dst.contents(), expected);
  }
}

// A stride above the packed row reads padded rows; 0, smaller or equal reads
// packed rows. Pixels are below 200 and padding is 0xFF, so reading padding
// in place of pixels, or the other way round, shows.
TEST_P(PixelKernels, SourceStrideRule) {
  // The stride is a function of the packed row, because cases such as packed - 1 depend on both
  // the kernel and the width.
  struct Case {
    const char* name;
    uint32_t (*stride)(uint32_t packed);
    bool padded;
  };
  // padded states which row distance must result. For UYVY at width 7 the packed row is 14 bytes:
  // strides 0, 1, 13 and 14 must read rows 14 apart, and 15 and 78 must read rows at those
  // distances.
  const Case cases[] = {
      {"stride 0 is packed", [](uint32_t) { return 0u; }, false},
      {"stride 1 is packed", [](uint32_t) { return 1u; }, false},
      {"smaller stride is packed", [](uint32_t packed) { return packed - 1; }, false},
      {"stride of the packed row", [](uint32_t packed) { return packed; }, false},
      {"padded by 1", [](uint32_t packed) { return packed + 1; }, true},
      {"padded by 64", [](uint32_t packed) { return packed + 64; }, true},
  };
  for (const Kernel& kernel : kernels) {
    if (!kernel.takesStride) {
      continue;
    }
    for (uint32_t width : {7u, 40u, 64u}) {
      const uint32_t height = 3;
      const uint32_t packed = kernel.srcPixelBytes * width;
      for (const Case& c : cases) {
        const uint32_t stride = c.stride(packed);
        SCOPED_TRACE(describe(kernel, width, height, stride, c.name));
        const size_t rowBytes = c.padded ? stride : packed;
        // The last row has no padding, so reading a full stride for it would go past the buffer.
        GuardedBuffer src(rowBytes * (height - 1) + packed);
        std::mt19937 random(width);
        for (size_t i = 0; i < src.size(); ++i) {
          // i % rowBytes is the position inside a row. In the packed cases rowBytes equals packed,
          // so no byte is padding and the fill is made of pixels only.
          src.data()[i] = i % rowBytes < packed ? static_cast<uint8_t>(random() % 200) : 0xFF;
        }
        GuardedBuffer dst(size_t{kernel.dstPixelBytes} * width * height);
        kernel.run(src.data(), stride, dst.data(), width, height);
        EXPECT_EQ(dst.contents(), kernel.model(src.data(), rowBytes, width, height));
      }
    }
  }
}

// Large pictures go through the streaming rows, which align their stores
// first: they must give the plain rows' bytes at every destination offset,
// including rows too short to reach an aligned block.
TEST_P(PixelKernels, StreamingRowsMatchPlainRows) {
  using Row = void (*)(const uint8_t*, uint8_t*, size_t);
  // Holds the row functions themselves, taken from the active set, so both columns of a case
  // belong to the row set under test.
  struct Case {
    const char* name;
    Row plain;
    Row streaming;
    size_t srcPixelBytes;
    size_t dstPixelBytes;
  };
  const kestrel::pixel::RowSet& rows = kestrel::pixel::activeRows();
  const Case cases[] = {
      {"convertUYVY2RGB", rows.convertRowUYVY2RGB, rows.convertRowUYVY2RGBStreaming, 2, 3},
      {"copyBGRX2BGR", rows.copyRowBGRX2BGR, rows.copyRowBGRX2BGRStreaming, 4, 3},
      {"expandBGR2BGRX", rows.expandRowBGR2BGRX, rows.expandRowBGR2BGRXStreaming, 3, 4},
      {"convertUYVY2BGR", rows.convertRowUYVY2BGR, rows.convertRowUYVY2BGRStreaming, 2, 3},
      {"copyBGRX2RGB", rows.copyRowBGRX2RGB, rows.copyRowBGRX2RGBStreaming, 4, 3},
  };
  for (const Case& c : cases) {
    // The rows are called directly, so streaming code runs at small widths too, including 0 and
    // widths on either side of 32 and 64.
    for (size_t width : {0, 1, 31, 32, 33, 63, 64, 65, 95, 130, 1001}) {
      // Covers each position within 32 bytes. At offset 1 the next 32-byte boundary is 31 bytes
      // away, which is not a whole number of 3-byte pixels, so the aligned part can begin in the
      // middle of a pixel.
      for (size_t dstOffset = 0; dstOffset < 32; ++dstOffset) {
        SCOPED_TRACE(std::string(c.name) + " width " + std::to_string(width) + " destination offset " +
                     std::to_string(dstOffset));
        GuardedBuffer src(c.srcPixelBytes * width);
        // Offsets stay below 32, so each pair of width and offset has its own seed: width 33 at
        // offset 5 gives 1061.
        src.fillRandom(static_cast<uint32_t>(width * 32 + dstOffset));
        // Both outputs have the same offset, so the plain and the streaming row face the same
        // alignment.
        GuardedBuffer plain(c.dstPixelBytes * width, dstOffset);
        GuardedBuffer streamed(c.dstPixelBytes * width, dstOffset);
        c.plain(src.data(), plain.data(), width);
        c.streaming(src.data(), streamed.data(), width);
        ASSERT_EQ(streamed.contents(), plain.contents());
        ASSERT_TRUE(streamed.slackIntact());
      }
    }
  }
}

// The rows of the other channel order give the rows of the first order with
// the first and third channel of each pixel exchanged (BGRA: the source's).
TEST_P(PixelKernels, OtherChannelOrderRowsExchangeTheOuterChannels) {
  using Row = kestrel::pixel::RowSet::ConvertRow;
  // Members are named by pointer and applied to the active set at the call. The reference row is
  // from that same set, so this test shows only that the two agree; the reference is checked
  // against the model and the scalar rows in other tests.
  struct Case {
    const char* name;
    Row kestrel::pixel::RowSet::*row;
    Row kestrel::pixel::RowSet::*reference;
    size_t srcPixelBytes;
    size_t dstPixelBytes;
  };
  const Case cases[] = {
      {"convertRowUYVY2BGR", &kestrel::pixel::RowSet::convertRowUYVY2BGR,
       &kestrel::pixel::RowSet::convertRowUYVY2RGB, 2, 3},
      {"copyRowBGRX2RGB", &kestrel::pixel::RowSet::copyRowBGRX2RGB, &kestrel::pixel::RowSet::copyRowBGRX2BGR,
       4, 3},
      {"copyRowBGRA2RGBA", &kestrel::pixel::RowSet::copyRowBGRA2RGBA, nullptr, 4, 4},
  };
  const kestrel::pixel::RowSet& rows = kestrel::pixel::activeRows();
  for (const Case& c : cases) {
    for (size_t width : {1, 2, 17, 64, 1921}) {
      SCOPED_TRACE(std::string(c.name) + " width " + std::to_string(width));
      GuardedBuffer src(c.srcPixelBytes * width);
      src.fillRandom(static_cast<uint32_t>(width));
      std::vector<uint8_t> expected(c.dstPixelBytes * width);
      // A null reference means the expected bytes start as the source itself, which works because
      // that row has four bytes a pixel on both sides.
      if (c.reference)
        (rows.*c.reference)(src.data(), expected.data(), width);
      else
        std::copy(src.data(), src.data() + expected.size(), expected.begin());
      // Exchanges bytes 0 and 2 of each pixel, so for three-byte pixels the second pixel swaps
      // bytes 3 and 5. The middle byte, and a fourth one if there is one, stay where they are.
      for (size_t i = 0; i < width; ++i)
        std::swap(expected[c.dstPixelBytes * i], expected[c.dstPixelBytes * i + 2]);
      GuardedBuffer got(c.dstPixelBytes * width);
      (rows.*c.row)(src.data(), got.data(), width);
      ASSERT_EQ(got.contents(), expected);
    }
  }
}

// Every row of a vector set against the scalar row of the same job, on the
// same input: widths across every block edge, each source at the upper
// guard or off alignment, each destination at every offset within 32 bytes
// (the AVX2 rows align their stores) or at the upper guard.
TEST_P(PixelKernels, VectorRowsMatchScalarRows) {
  // For Isa::C the comparison would set the scalar rows against themselves and prove nothing.
  if (GetParam() == Isa::C) {
    GTEST_SKIP() << "the scalar rows are the reference";
  }
  using Row = kestrel::pixel::RowSet::ConvertRow;
  struct Case {
    const char* name;
    Row kestrel::pixel::RowSet::*row;
    size_t srcPixelBytes;
    size_t dstPixelBytes;
    // The source buffer is shortened by this amount. copyRowBGRA2BGRX at width 16 gets 63 bytes,
    // so when the buffer ends at the guard, reading the fourth byte of the last pixel faults.
    size_t unreadSrcBytes;  // at the end of the row, outside what the row may read
  };
  // A row added to the vector sets belongs in this table too, since the picture-level tests reach
  // only the rows that the public kernels choose.
  const Case cases[] = {
      {"convertRowUYVY2RGB", &kestrel::pixel::RowSet::convertRowUYVY2RGB, 2, 3, 0},
      {"convertRowUYVY2RGBStreaming", &kestrel::pixel::RowSet::convertRowUYVY2RGBStreaming, 2, 3, 0},
      {"convertRowUYVY2BGRX", &kestrel::pixel::RowSet::convertRowUYVY2BGRX, 2, 4, 0},
      {"convertRowUYVY2RGBX", &kestrel::pixel::RowSet::convertRowUYVY2RGBX, 2, 4, 0},
      {"copyRowBGRX2BGR", &kestrel::pixel::RowSet::copyRowBGRX2BGR, 4, 3, 0},
      {"copyRowBGRX2BGRStreaming", &kestrel::pixel::RowSet::copyRowBGRX2BGRStreaming, 4, 3, 0},
      {"expandRowBGR2BGRX", &kestrel::pixel::RowSet::expandRowBGR2BGRX, 3, 4, 0},
      {"expandRowBGR2BGRXStreaming", &kestrel::pixel::RowSet::expandRowBGR2BGRXStreaming, 3, 4, 0},
      {"expandRowRGB2BGRX", &kestrel::pixel::RowSet::expandRowRGB2BGRX, 3, 4, 0},
      {"reverseRowARGB2BGRA", &kestrel::pixel::RowSet::reverseRowARGB2BGRA, 4, 4, 0},
      {"copyRowBGRA2BGRX", &kestrel::pixel::RowSet::copyRowBGRA2BGRX, 4, 4, 1},
      {"convertRowUYVY2BGR", &kestrel::pixel::RowSet::convertRowUYVY2BGR, 2, 3, 0},
      {"convertRowUYVY2BGRStreaming", &kestrel::pixel::RowSet::convertRowUYVY2BGRStreaming, 2, 3, 0},
      {"copyRowBGRX2RGB", &kestrel::pixel::RowSet::copyRowBGRX2RGB, 4, 3, 0},
      {"copyRowBGRX2RGBStreaming", &kestrel::pixel::RowSet::copyRowBGRX2RGBStreaming, 4, 3, 0},
      {"copyRowBGRA2RGBA", &kestrel::pixel::RowSet::copyRowBGRA2RGBA, 4, 4, 0},
  };
  ASSERT_TRUE(kestrel::pixel::selectIsa(Isa::C));
  // Taken by value, so that it still holds the scalar rows after the next line selects another
  // set; a reference could follow that change.
  const kestrel::pixel::RowSet scalar = kestrel::pixel::activeRows();
  // Must come before vector is taken. Otherwise both sides would be scalar and the test would pass
  // without running a vector row.
  ASSERT_TRUE(kestrel::pixel::selectIsa(GetParam()));
  const kestrel::pixel::RowSet& vector = kestrel::pixel::activeRows();
  // One placement at the guards and 3 * 32 shifted ones make 97 for each width. Guards catch
  // overruns, while the offsets reach the different alignment paths.
  std::vector<std::pair<size_t, size_t>> placements = {{GuardedBuffer::atEnd, GuardedBuffer::atEnd}};
  for (size_t srcOffset : {size_t{0}, size_t{1}, size_t{3}}) {
    for (size_t dstOffset = 0; dstOffset < 32; ++dstOffset) {
      placements.emplace_back(srcOffset, dstOffset);
    }
  }
  uint32_t seed = 1;
  for (const Case& c : cases) {
    for (size_t width : {0, 1, 2, 3, 15, 16, 17, 31, 32, 33, 63, 64, 65, 1919, 1920}) {
      for (const auto& [srcOffset, dstOffset] : placements) {
        SCOPED_TRACE(std::string(c.name) + " width " + std::to_string(width) + " source offset " +
                     (srcOffset == GuardedBuffer::atEnd ? "at the guard" : std::to_string(srcOffset)) +
                     " destination offset " +
                     (dstOffset == GuardedBuffer::atEnd ? "at the guard" : std::to_string(dstOffset)));
        // Width 0 is treated apart because 0 - unreadSrcBytes would wrap round in size_t and ask
        // for a huge buffer.
        GuardedBuffer src(width == 0 ? 0 : c.srcPixelBytes * width - c.unreadSrcBytes, srcOffset);
        src.fillRandom(seed++);
        // Both destinations share one offset, so the vector row is compared with a scalar row
        // writing at the same alignment.
        GuardedBuffer expected(c.dstPixelBytes * width, dstOffset);
        GuardedBuffer got(c.dstPixelBytes * width, dstOffset);
        (scalar.*c.row)(src.data(), expected.data(), width);
        (vector.*c.row)(src.data(), got.data(), width);
        ASSERT_EQ(got.contents(), expected.contents());
        ASSERT_TRUE(got.slackIntact());
      }
    }
  }
}

// The planar rows, each given its inputs one after another in one buffer
// (the last one at the guard when the buffer is), widths in pixels.
struct PlanarRowCase {
  const char* name;
  // Counted over two pixels to stay a whole number for all planes: 8-bit 4:2:2 input has 2 luma
  // and 2 chroma bytes a pair, hence 4, and 16-bit samples double that. An 8-bit alpha plane has
  // 2.
  size_t srcBytesPerPixel2;  // input bytes per two pixels, every plane together
  size_t dstPixelBytes;
  // Set for the rows that build UYVY, where two pixels share one U and one V, so a width must be a
  // whole number of pairs.
  bool evenWidths;
  void (*run)(const kestrel::pixel::RowSet& rows, const uint8_t* src, uint8_t* dst, size_t width);
};

// Each lambda cuts the single input buffer into planes, and its offsets must add up to
// srcBytesPerPixel2 * width / 2, or the last plane would not end where the buffer does.
const PlanarRowCase planarRowCases[] = {
    {"gatherRowNV12ToUYVY", 4, 2, true,
     [](const kestrel::pixel::RowSet& r, const uint8_t* s, uint8_t* d, size_t w) {
       r.gatherRowNV12ToUYVY(s, s + w, d, w);
     }},
    {"gatherRowI420ToUYVY", 4, 2, true,
     [](const kestrel::pixel::RowSet& r, const uint8_t* s, uint8_t* d, size_t w) {
       // At width 16 luma takes bytes 0-15, U 16-23 and V 24-31, which is 32 bytes in all.
       r.gatherRowI420ToUYVY(s, s + w, s + w + w / 2, d, w);
     }},
    {"narrowRowP216ToUYVY", 8, 2, true,
     [](const kestrel::pixel::RowSet& r, const uint8_t* s, uint8_t* d, size_t w) {
       // The chroma begins 2 * w bytes in, because the pointer still counts bytes at that point.
       // The casts need s to be even, which the source offsets used by the test provide.
       r.narrowRowP216ToUYVY(reinterpret_cast<const uint16_t*>(s),
                             reinterpret_cast<const uint16_t*>(s + 2 * w), d, w);
     }},
    {"fillRowAlpha", 2, 4, false,
     [](const kestrel::pixel::RowSet& r, const uint8_t* s, uint8_t* d, size_t w) {
       r.fillRowAlpha(s, d, w);
     }},
    {"fillRowAlpha16", 4, 4, false,
     [](const kestrel::pixel::RowSet& r, const uint8_t* s, uint8_t* d, size_t w) {
       r.fillRowAlpha16(reinterpret_cast<const uint16_t*>(s), d, w);
     }},
};

// The scalar rows' bytes on a small fixture: chroma order, the rounding and
// saturation of 16-bit samples, alpha written to byte 3 alone.
TEST(PlanarRows, ScalarRowsDefineTheBytes) {
  // cbcr is u and v interleaved, so the NV12 and I420 rows get the same picture and must give the
  // same UYVY bytes.
  const uint8_t y[4] = {1, 2, 3, 4}, cbcr[4] = {10, 20, 30, 40}, u[2] = {10, 30}, v[2] = {20, 40};
  const std::vector<uint8_t> uyvy = {10, 1, 20, 2, 30, 3, 40, 4};
  std::vector<uint8_t> got(8);
  kestrel::pixel::gatherRowNV12ToUYVY_C(y, cbcr, got.data(), 4);
  EXPECT_EQ(got, uyvy);
  kestrel::pixel::gatherRowI420ToUYVY_C(y, u, v, got.data(), 4);
  EXPECT_EQ(got, uyvy);
  // Expected is (sample + 128) >> 8, held at 255. 0x007f gives 0 and 0x0080 gives 1; 0x1234 gives
  // 0x12 and 0x12ff gives 0x13; 0xff80 would reach 256 and wrap to 0 without saturation.
  const uint16_t y16[4] = {0x007f, 0x0080, 0xff7f, 0xff80}, c16[4] = {0xffff, 0, 0x1234, 0x12ff};
  kestrel::pixel::narrowRowP216ToUYVY_C(y16, c16, got.data(), 4);
  EXPECT_EQ(got, (std::vector<uint8_t>{255, 0, 0, 1, 0x12, 255, 0x13, 255}));
  // The colour bytes hold known values beforehand, so a fill that touches bytes 0 to 2 is noticed.
  std::vector<uint8_t> pixels = {1, 2, 3, 4, 5, 6, 7, 8};
  const uint8_t alpha[2] = {100, 200};
  kestrel::pixel::fillRowAlpha_C(alpha, pixels.data(), 2);
  EXPECT_EQ(pixels, (std::vector<uint8_t>{1, 2, 3, 100, 5, 6, 7, 200}));
  // The same rounding applied to alpha: 0x8000 becomes 128 and 0xffff saturates at 255. The row
  // runs over the pixels left by the 8-bit fill, so bytes 3 and 7 must be replaced.
  const uint16_t alpha16[2] = {0x8000, 0xffff};
  kestrel::pixel::fillRowAlpha16_C(alpha16, pixels.data(), 2);
  EXPECT_EQ(pixels, (std::vector<uint8_t>{1, 2, 3, 128, 5, 6, 7, 255}));
}

// Does for the planar rows what VectorRowsMatchScalarRows does for the packed ones. The scalar
// bytes are pinned by ScalarRowsDefineTheBytes, so agreement here ties the vector rows to the same
// definition.
TEST_P(PixelKernels, PlanarVectorRowsMatchScalarRows) {
  if (GetParam() == Isa::C) {
    GTEST_SKIP() << "the scalar rows are the reference";
  }
  ASSERT_TRUE(kestrel::pixel::selectIsa(Isa::C));
  // A copy again, for the same reason: the selection changes on the next line.
  const kestrel::pixel::RowSet scalar = kestrel::pixel::activeRows();
  ASSERT_TRUE(kestrel::pixel::selectIsa(GetParam()));
  const kestrel::pixel::RowSet& vector = kestrel::pixel::activeRows();
  uint32_t seed = 7;
  for (const PlanarRowCase& c : planarRowCases) {
    for (size_t width : {0, 1, 2, 3, 14, 15, 16, 17, 30, 31, 32, 33, 34, 64, 66, 1918, 1919, 1920}) {
      // Odd widths are left to the alpha rows, which work on single pixels.
      if (c.evenWidths && width % 2 != 0) continue;
      for (size_t srcOffset : {GuardedBuffer::atEnd, size_t{0}, size_t{2}}) {  // 16-bit samples stay aligned
        for (size_t dstOffset : {GuardedBuffer::atEnd, size_t{0}, size_t{3}, size_t{17}}) {
          SCOPED_TRACE(std::string(c.name) + " width " + std::to_string(width) + " offsets " +
                       std::to_string(srcOffset) + ", " + std::to_string(dstOffset));
          // The multiplication comes first: 8-bit alpha at width 3 needs 2 * 3 / 2 = 3 bytes,
          // while dividing first would give 2.
          GuardedBuffer src(c.srcBytesPerPixel2 * width / 2, srcOffset);
          src.fillRandom(seed++);
          GuardedBuffer expected(c.dstPixelBytes * width, dstOffset);
          GuardedBuffer got(c.dstPixelBytes * width, dstOffset);
          // The alpha rows keep bytes 0..2: both destinations start alike.
          expected.fillRandom(seed);
          // Uses the seed of the line before and only then moves on, so the two destinations match
          // and the next source gets fresh bytes.
          got.fillRandom(seed++);
          c.run(scalar, src.data(), expected.data(), width);
          c.run(vector, src.data(), got.data(), width);
          ASSERT_EQ(got.contents(), expected.contents());
          ASSERT_TRUE(got.slackIntact());
        }
      }
    }
  }
}

// A sender's array views: strides of every sign, padded and reversed rows,
// reversed channels, three of four channels, planar, transposed and
// broadcast pictures. Channel c of view pixel (i, j) lies at
// src + i * rowStride + j * pixelStride + c * channelStride.
enum class ViewCopy { strided, reversedChannels, bgra2bgrx };

// All three are signed byte distances. A negative one means that src does not point at the lowest
// byte of the view, and 0 reads the same bytes again.
struct ViewShape {
  ptrdiff_t rowStride, pixelStride, channelStride;
};

// channels is how many the view supplies, 3 or 4. The output has four bytes a pixel in either
// case, with 255 where the view has no fourth channel.
struct ViewCase {
  const char* name;
  ViewCopy copy;
  uint32_t channels;
  // Works the strides out from the picture size, since packed, planar and transposed layouts
  // depend on it.
  ViewShape (*shape)(ptrdiff_t width, ptrdiff_t height);
};

// With channelStride -1 the view starts at the last channel of its first pixel and reads bytes 0,
// -1 and -2. In the planar case at 4 x 3, channel 2 of the first pixel lies 24 bytes in.
const ViewCase viewCases[] = {
    {"3 reversed channels, packed rows", ViewCopy::reversedChannels, 3,
     [](ptrdiff_t w, ptrdiff_t) { return ViewShape{3 * w, 3, -1}; }},
    {"3 reversed channels, padded rows", ViewCopy::reversedChannels, 3,
     [](ptrdiff_t w, ptrdiff_t) { return ViewShape{3 * w + 5, 3, -1}; }},
    {"3 reversed channels, rows bottom up", ViewCopy::reversedChannels, 3,
     [](ptrdiff_t w, ptrdiff_t) { return ViewShape{-3 * w, 3, -1}; }},
    {"4 reversed channels, packed rows", ViewCopy::reversedChannels, 4,
     [](ptrdiff_t w, ptrdiff_t) { return ViewShape{4 * w, 4, -1}; }},
    {"4 reversed channels, every other row", ViewCopy::reversedChannels, 4,
     [](ptrdiff_t w, ptrdiff_t) { return ViewShape{8 * w, 4, -1}; }},
    {"4 reversed channels, rows bottom up", ViewCopy::reversedChannels, 4,
     [](ptrdiff_t w, ptrdiff_t) { return ViewShape{-4 * w - 3, 4, -1}; }},
    {"3 of 4 channels, packed rows", ViewCopy::bgra2bgrx, 3,
     [](ptrdiff_t w, ptrdiff_t) { return ViewShape{4 * w, 4, 1}; }},
    {"3 of 4 channels, padded rows", ViewCopy::bgra2bgrx, 3,
     [](ptrdiff_t w, ptrdiff_t) { return ViewShape{4 * w + 7, 4, 1}; }},
    {"3 of 4 channels, rows bottom up", ViewCopy::bgra2bgrx, 3,
     [](ptrdiff_t w, ptrdiff_t) { return ViewShape{-4 * w, 4, 1}; }},
    {"3 channels transposed", ViewCopy::strided, 3,
     [](ptrdiff_t, ptrdiff_t h) { return ViewShape{3, 3 * h, 1}; }},
    {"4 channels planar", ViewCopy::strided, 4,
     [](ptrdiff_t w, ptrdiff_t h) { return ViewShape{w, 1, w * h}; }},
    {"3 channels, columns right to left", ViewCopy::strided, 3,
     [](ptrdiff_t w, ptrdiff_t) { return ViewShape{3 * w, -3, 1}; }},
    {"4 channels, every other pixel reversed", ViewCopy::strided, 4,
     [](ptrdiff_t w, ptrdiff_t) { return ViewShape{8 * w, 8, -1}; }},
    {"4 channels of 5-byte pixels", ViewCopy::strided, 4,
     [](ptrdiff_t w, ptrdiff_t) { return ViewShape{5 * w, 5, 1}; }},
    {"3 channels of one broadcast pixel", ViewCopy::strided, 3,
     [](ptrdiff_t, ptrdiff_t) { return ViewShape{0, 0, 1}; }},
};

// Only copyStridedView receives all three strides. The reversed cases must therefore have
// pixelStride equal to channels and channelStride -1, and the bgra2bgrx cases 4 and 1, or the call
// and the model would read different bytes.
void runViewCopy(const ViewCase& c, const uint8_t* src, const ViewShape& v, uint8_t* dst, uint32_t width,
                 uint32_t height) {
  switch (c.copy) {
    case ViewCopy::strided:
      kestrel::pixel::copyStridedView(src, v.rowStride, v.pixelStride, v.channelStride, c.channels, dst,
                                      width, height);
      break;
    case ViewCopy::reversedChannels:
      kestrel::pixel::copyReversedChannels(src, v.rowStride, c.channels, dst, width, height);
      break;
    case ViewCopy::bgra2bgrx:
      kestrel::pixel::copyBGRA2BGRX(src, v.rowStride, dst, width, height);
      break;
  }
}

TEST_P(PixelKernels, ViewCopiesMatchModel) {
  const size_t placements[] = {GuardedBuffer::atEnd, 0, 1, 7};
  uint32_t seed = 1;
  for (const ViewCase& c : viewCases) {
    for (uint32_t width : {0, 1, 2, 3, 15, 16, 17, 31, 32, 33, 1919, 1920}) {
      for (uint32_t height : {1u, 3u}) {
        const ViewShape v = c.shape(width, height);
        // The lowest and highest byte the view addresses lie at corners.
        ptrdiff_t lowest = 0, highest = 0;
        // The offset is linear in i, j and k, so its extremes fall where each index is first or
        // last. Both bounds start at 0 because src itself is addressed by any view that is not
        // empty.
        for (ptrdiff_t i : {ptrdiff_t{0}, ptrdiff_t{height} - 1}) {
          for (ptrdiff_t j : {ptrdiff_t{0}, ptrdiff_t{width} - 1}) {
            for (ptrdiff_t k : {ptrdiff_t{0}, ptrdiff_t{c.channels} - 1}) {
              const ptrdiff_t at = i * v.rowStride + j * v.pixelStride + k * v.channelStride;
              lowest = std::min(lowest, at);
              highest = std::max(highest, at);
            }
          }
        }
        for (size_t placement : placements) {
          SCOPED_TRACE(std::string(c.name) + " " + std::to_string(width) + "x" + std::to_string(height) +
                       " placement " + std::to_string(static_cast<long long>(placement)));
          // The buffer spans exactly the bytes the view can address. Three reversed channels at 2
          // x 1 reach from -2 to 3, so it has 6 bytes and src points at the third. Width 0 makes
          // the corners meaningless, so that buffer is empty.
          GuardedBuffer memory(width == 0 ? 0 : static_cast<size_t>(highest - lowest + 1), placement);
          memory.fillRandom(seed++);
          const uint8_t* src = memory.data() - lowest;
          std::vector<uint8_t> expected;
          // Follows the address formula one byte at a time, in output order, so the layouts share
          // one model with no special cases.
          for (ptrdiff_t i = 0; i < ptrdiff_t{height} && width > 0; ++i) {
            for (ptrdiff_t j = 0; j < ptrdiff_t{width}; ++j) {
              for (ptrdiff_t k = 0; k < 4; ++k) {
                expected.push_back(k < ptrdiff_t{c.channels}
                                       ? src[i * v.rowStride + j * v.pixelStride + k * v.channelStride]
                                       : 255);
              }
            }
          }
          // Goes to the guard together with the source; otherwise offset 3 keeps the four-byte
          // output pixels off their natural alignment.
          GuardedBuffer dst(size_t{4} * width * height, placement == GuardedBuffer::atEnd ? placement : 3);
          runViewCopy(c, src, v, dst.data(), width, height);
          ASSERT_EQ(dst.contents(), expected);
          ASSERT_TRUE(dst.slackIntact());
        }
      }
    }
  }
}

// An empty view copies nothing and does no arithmetic on its pointers, which
// may be null (an array with no elements may have no data).
TEST_P(PixelKernels, EmptyViewsTouchNothing) {
  // The last size has a large width and no rows, so checking the width alone is not enough.
  const std::pair<uint32_t, uint32_t> sizes[] = {{0, 5}, {5, 0}, {0, 0}, {1 << 20, 0}};
  for (const ViewCase& c : viewCases) {
    for (const auto& [width, height] : sizes) {
      SCOPED_TRACE(std::string(c.name) + " " + std::to_string(width) + "x" + std::to_string(height));
      // Passing means returning. With null pointers any read or write would fault, and in C++ even
      // adding one of these strides to a null pointer is undefined, so the size must be checked
      // before a row address is formed.
      runViewCopy(c, nullptr, ViewShape{-(ptrdiff_t{1} << 30), 1 << 20, -7}, nullptr, width, height);
    }
  }
}

// Lists the row sets of both processor families on each platform; SetUp skips those that cannot
// run, so they show up as skipped and do not vanish from the results.
INSTANTIATE_TEST_SUITE_P(RowSets, PixelKernels, ::testing::Values(Isa::C, Isa::SSSE3, Isa::AVX2, Isa::NEON),
                         [](const ::testing::TestParamInfo<Isa>& info) {
                           // Becomes the suffix of the test name, where googletest accepts only
                           // letters, digits and underscores and needs each name to be different.
                           return kestrel::pixel::isaName(info.param);
                         });

// CTest runs this binary once as it is and once with KESTREL_SCALAR_KERNELS=1.
TEST(KernelDispatch, DefaultFollowsEnvironmentAndProcessor) {
  const char* forced = std::getenv("KESTREL_SCALAR_KERNELS");
  // Only the exact text "1" is expected to force the scalar rows. With another value, or with the
  // variable unset, the second half of the test applies.
  if (forced != nullptr && std::strcmp(forced, "1") == 0) {
    EXPECT_EQ(kestrel::pixel::defaultIsa(), Isa::C);
    return;
  }
  Isa widest = Isa::C;
  // The last supported entry wins, so the order matters: AVX2 stands after SSSE3 and is the one
  // expected when a processor has both. If none is supported, the scalar set remains.
  for (Isa isa : {Isa::SSSE3, Isa::NEON, Isa::AVX2}) {
    if (kestrel::pixel::isaSupported(isa)) {
      widest = isa;
    }
  }
  EXPECT_EQ(kestrel::pixel::defaultIsa(), widest);
}

}  // namespace
