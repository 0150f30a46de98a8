// The intra-frame codec: pictures of every delivered format through encoder
// and decoder (size, quality against the source, alpha bit for bit), the
// preview size, the band team, and the decoder's refusal of payloads that
// break the layout.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "AlphaPlane.h"
#include "BandWorkers.h"
#include "CompressedFrame.h"
#include "PreviewScaler.h"
#include "VideoDecoder.h"
#include "VideoEncoder.h"

namespace {

using kestrel::codec::CompressedFrame;

// A smooth, photograph-like picture (overlapping gradients and waves, a
// little noise) in the packed layout of `fourCC`; alpha, where there is
// one, a soft-edged disc over a ramp.
std::vector<uint8_t> picture(uint32_t fourCC, int width, int height, unsigned seed) {
  std::mt19937 random(seed);
  const size_t rowBytes = CompressedFrame::rowBytes(fourCC, width);
  std::vector<uint8_t> out(rowBytes * size_t(height));
  auto wave = [&](int x, int y, double phase) {
    return 128 + 70 * std::sin(x / 41.0 + phase) * std::cos(y / 29.0 - phase) +
           40 * std::sin((x + 2 * y) / 97.0);
  };
  for (int y = 0; y < height; ++y) {
    uint8_t* row = out.data() + size_t(y) * rowBytes;
    for (int x = 0; x < width; ++x) {
      const double noise = double(random() % 5) - 2;
      auto clip = [](double v) { return uint8_t(std::lround(std::fmin(255, std::fmax(0, v)))); };
      if (fourCC == CompressedFrame::fourCCUYVY) {
        row[2 * x + 1] = clip(16 + wave(x, y, 0) * 219 / 255 + noise);
        row[2 * x] = clip(x % 2 == 0 ? 128 + (wave(x, y, 1) - 128) * 0.4 : 128 + (wave(x, y, 2) - 128) * 0.4);
      } else {
        uint8_t* p = row + 4 * x;
        p[0] = clip(wave(x, y, 0.0) + noise);
        p[1] = clip(wave(x, y, 0.7) + noise);
        p[2] = clip(wave(x, y, 1.9) + noise);
        const double r = std::hypot(x - width / 2.0, y - height / 2.0) / (0.4 * std::min(width, height) + 1);
        p[3] = CompressedFrame::hasAlpha(fourCC)
                   ? clip(r < 1 ? 255 : 255 * std::exp(-4 * (r - 1)) * x / width)
                   : 255;
      }
    }
  }
  return out;
}

// Luma (BT.709 weights for RGB, the Y samples of UYVY) of a packed picture.
std::vector<double> luma(const std::vector<uint8_t>& pixels, uint32_t fourCC, int width, int height) {
  std::vector<double> y(size_t(width) * size_t(height));
  const bool redFirst = CompressedFrame::redFirst(fourCC);
  for (size_t i = 0; i < y.size(); ++i) {
    if (fourCC == CompressedFrame::fourCCUYVY) {
      y[i] = pixels[2 * i + 1];
    } else {
      const uint8_t* p = &pixels[4 * i];
      y[i] = 0.2126 * p[redFirst ? 0 : 2] + 0.7152 * p[1] + 0.0722 * p[redFirst ? 2 : 0];
    }
  }
  return y;
}

double psnr(const std::vector<double>& a, const std::vector<double>& b) {
  double sum = 0;
  for (size_t i = 0; i < a.size(); ++i) sum += (a[i] - b[i]) * (a[i] - b[i]);
  return sum == 0 ? 99 : 10 * std::log10(255.0 * 255.0 * double(a.size()) / sum);
}

struct RoundTrip {
  const char* name;
  uint32_t fourCC;
  int width, height;
  int threads;
};

const RoundTrip roundTrips[] = {
    {"BGRX 1080p", CompressedFrame::fourCCBGRX, 1920, 1080, 0},
    {"BGRA 720p, one thread", CompressedFrame::fourCCBGRA, 1280, 720, 1},
    {"RGBA odd size", CompressedFrame::fourCCRGBA, 333, 77, 3},
    {"RGBX one pixel", CompressedFrame::fourCCRGBX, 1, 1, 2},
    {"UYVY 720p", CompressedFrame::fourCCUYVY, 1280, 720, 4},
    {"UYVY two pixels", CompressedFrame::fourCCUYVY, 2, 9, 0},
    {"BGRX one column", CompressedFrame::fourCCBGRX, 1, 300, 0},
};

TEST(VideoCodec, PicturesSurviveWithAlphaIntact) {
  for (const RoundTrip& c : roundTrips) {
    SCOPED_TRACE(c.name);
    const std::vector<uint8_t> src = picture(c.fourCC, c.width, c.height, 11);
    const size_t rowBytes = CompressedFrame::rowBytes(c.fourCC, c.width);
    kestrel::codec::VideoEncoder encoder({85, c.threads});
    kestrel::codec::VideoDecoder decoder(c.threads);
    std::vector<uint8_t> payload;
    ASSERT_TRUE(encoder.encode({src.data(), rowBytes, c.fourCC, c.width, c.height}, payload));

    CompressedFrame::Layout layout;
    ASSERT_EQ(kestrel::codec::VideoDecoder::inspect(payload.data(), payload.size(), layout), nullptr);
    EXPECT_EQ(layout.fourCC, c.fourCC);
    EXPECT_EQ(layout.width, c.width);
    EXPECT_EQ(layout.height, c.height);

    // Rows padded on output, to show the stride is kept.
    const size_t stride = rowBytes + 8;
    std::vector<uint8_t> out(stride * size_t(c.height), 0xEE);
    ASSERT_EQ(decoder.decode(payload.data(), payload.size(), c.fourCC, out.data(), stride, out.size()),
              nullptr);
    std::vector<uint8_t> packed(rowBytes * size_t(c.height));
    for (int y = 0; y < c.height; ++y) {
      std::memcpy(&packed[size_t(y) * rowBytes], &out[size_t(y) * stride], rowBytes);
      ASSERT_EQ(out[size_t(y) * stride + rowBytes], 0xEE) << "row padding " << y;
    }
    EXPECT_GE(psnr(luma(src, c.fourCC, c.width, c.height), luma(packed, c.fourCC, c.width, c.height)), 38.0);
    if (CompressedFrame::hasAlpha(c.fourCC)) {
      for (size_t i = 3; i < packed.size(); i += 4)
        ASSERT_EQ(packed[i], src[i]) << "alpha of pixel " << i / 4;
    } else if (c.fourCC != CompressedFrame::fourCCUYVY) {
      for (size_t i = 3; i < packed.size(); i += 4) ASSERT_EQ(packed[i], 255) << "pixel " << i / 4;
    }
  }
}

TEST(VideoCodec, RgbPicturesAreDeliveredInEitherOrder) {
  const int width = 64, height = 16;
  const std::vector<uint8_t> src = picture(CompressedFrame::fourCCBGRA, width, height, 5);
  kestrel::codec::VideoEncoder encoder({90, 1});
  kestrel::codec::VideoDecoder decoder(1);
  std::vector<uint8_t> payload;
  ASSERT_TRUE(
      encoder.encode({src.data(), size_t(4 * width), CompressedFrame::fourCCBGRA, width, height}, payload));
  std::vector<uint8_t> asSent(src.size()), swapped(src.size());
  ASSERT_EQ(decoder.decode(payload.data(), payload.size(), CompressedFrame::fourCCBGRA, asSent.data(),
                           4 * width, asSent.size()),
            nullptr);
  ASSERT_EQ(decoder.decode(payload.data(), payload.size(), CompressedFrame::fourCCRGBA, swapped.data(),
                           4 * width, swapped.size()),
            nullptr);
  for (size_t i = 0; i < src.size(); i += 4) {
    ASSERT_EQ(asSent[i], swapped[i + 2]);
    ASSERT_EQ(asSent[i + 1], swapped[i + 1]);
    ASSERT_EQ(asSent[i + 2], swapped[i]);
    ASSERT_EQ(asSent[i + 3], swapped[i + 3]);
  }
  EXPECT_NE(decoder.decode(payload.data(), payload.size(), CompressedFrame::fourCCUYVY, asSent.data(),
                           4 * width, asSent.size()),
            nullptr);
}

struct PreviewCase {
  const char* name;
  int width, height;
  int previewWidth, previewHeight;
};

TEST(VideoCodec, PreviewsAreAbout640WideWithTheAspectKept) {
  const PreviewCase cases[] = {
      {"1080p", 1920, 1080, 640, 360}, {"2160p", 3840, 2160, 640, 360}, {"4:3", 1440, 1080, 640, 480},
      {"odd", 1001, 333, 640, 213},    {"narrow", 640, 480, 640, 480},  {"wide strip", 2000, 30, 640, 10},
  };
  for (const PreviewCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<uint8_t> src = picture(CompressedFrame::fourCCBGRA, c.width, c.height, 2);
    kestrel::codec::VideoEncoder encoder({85, 2});
    std::vector<uint8_t> fullPayload, previewPayload;
    const kestrel::codec::SourcePicture picture{src.data(), size_t(4 * c.width), CompressedFrame::fourCCBGRA,
                                                c.width, c.height};
    ASSERT_TRUE(encoder.encodeLevels(picture, &fullPayload, &previewPayload));
    CompressedFrame::Layout layout;
    ASSERT_EQ(kestrel::codec::VideoDecoder::inspect(previewPayload.data(), previewPayload.size(), layout),
              nullptr);
    EXPECT_EQ(layout.width, c.previewWidth);
    EXPECT_EQ(layout.height, c.previewHeight);
    if (c.width >= 2 * 640) {  // at least 4 times fewer pixels
      EXPECT_LT(previewPayload.size(), fullPayload.size() / 2);
    }
    std::vector<uint8_t> out(size_t(4 * layout.width) * size_t(layout.height));
    kestrel::codec::VideoDecoder decoder(2);
    EXPECT_EQ(decoder.decode(previewPayload.data(), previewPayload.size(), CompressedFrame::fourCCBGRA,
                             out.data(), size_t(4 * layout.width), out.size()),
              nullptr);
  }
}

TEST(PreviewScaler, AveragesTheAreaEachSampleCovers) {
  // A flat plane stays flat; a 3:1 shrink of a ramp gives the mean of each triple.
  const int width = 1920, height = 6;
  std::vector<uint8_t> src(size_t(width) * height), dst(640 * 2);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x)
      src[size_t(y) * width + x] = uint8_t(x % 3 == 0 ? 30 : (x % 3 == 1 ? 60 : 90));
  kestrel::codec::PreviewScaler scaler(width, height, 640, 2);
  scaler.scaleRows(src.data(), width, dst.data(), 640, 0, 2);
  for (uint8_t value : dst) ASSERT_EQ(value, 60);
  std::fill(src.begin(), src.end(), 201);
  kestrel::codec::PreviewScaler uneven(width, height, 613, 5);
  std::vector<uint8_t> out(613 * 5);
  uneven.scaleRows(src.data(), width, out.data(), 613, 0, 5);
  for (uint8_t value : out) ASSERT_EQ(value, 201);
}

TEST(BandWorkers, RunsEveryBandOnceOnTheTeam) {
  for (int threads : {1, 3}) {
    kestrel::codec::BandWorkers workers(threads);
    for (int count : {0, 1, 2, 100}) {
      std::vector<std::atomic<int>> runs(size_t(count) + 1);
      std::atomic<bool> workerInRange{true};
      workers.run(count, [&](int band, int worker) {
        runs[size_t(band)]++;
        if (worker < 0 || worker >= threads) workerInRange = false;
      });
      for (int b = 0; b < count; ++b) EXPECT_EQ(runs[size_t(b)].load(), 1) << "band " << b << " of " << count;
      EXPECT_EQ(runs[size_t(count)].load(), 0);
      EXPECT_TRUE(workerInRange);
    }
  }
}

TEST(AlphaPlane, InflatesOnlyAWholeStreamOfTheExactSize) {
  std::vector<uint8_t> plane(5000);
  for (size_t i = 0; i < plane.size(); ++i) plane[i] = uint8_t(i / 40);
  std::vector<uint8_t> deflated;
  ASSERT_TRUE(kestrel::codec::AlphaPlane::deflate(plane.data(), plane.size(), deflated));
  std::vector<uint8_t> out(plane.size());
  EXPECT_TRUE(kestrel::codec::AlphaPlane::inflate(deflated.data(), deflated.size(), out.data(), out.size()));
  EXPECT_EQ(out, plane);
  EXPECT_FALSE(
      kestrel::codec::AlphaPlane::inflate(deflated.data(), deflated.size() - 1, out.data(), out.size()));
  EXPECT_FALSE(
      kestrel::codec::AlphaPlane::inflate(deflated.data(), deflated.size(), out.data(), out.size() - 1));
  std::vector<uint8_t> larger(plane.size() + 1);
  EXPECT_FALSE(
      kestrel::codec::AlphaPlane::inflate(deflated.data(), deflated.size(), larger.data(), larger.size()));
  deflated.push_back(0);
  EXPECT_FALSE(kestrel::codec::AlphaPlane::inflate(deflated.data(), deflated.size(), out.data(), out.size()));
}

// A valid BGRA payload of 48 x 20 in three bands, for the refusals below.
std::vector<uint8_t> smallPayload() {
  const std::vector<uint8_t> src = picture(CompressedFrame::fourCCBGRA, 48, 20, 9);
  kestrel::codec::VideoEncoder encoder({80, 3});
  std::vector<uint8_t> payload;
  encoder.encode({src.data(), 48 * 4, CompressedFrame::fourCCBGRA, 48, 20}, payload);
  return payload;
}

void put32(std::vector<uint8_t>& at, size_t offset, uint32_t value) {
  for (int i = 0; i < 4; ++i) at[offset + size_t(i)] = uint8_t(value >> (8 * i));
}

void put16(std::vector<uint8_t>& at, size_t offset, uint16_t value) {
  at[offset] = uint8_t(value);
  at[offset + 1] = uint8_t(value >> 8);
}

TEST(VideoDecoder, RefusesPayloadsThatBreakTheLayout) {
  const std::vector<uint8_t> valid = smallPayload();
  ASSERT_FALSE(valid.empty());
  CompressedFrame::Layout layout;
  ASSERT_EQ(kestrel::codec::VideoDecoder::inspect(valid.data(), valid.size(), layout), nullptr);
  ASSERT_EQ(layout.bandCount(), 3);

  struct Case {
    const char* name;
    void (*corrupt)(std::vector<uint8_t>&);
  };
  const Case cases[] = {
      {"bad magic", [](std::vector<uint8_t>& p) { p[0] ^= 1; }},
      {"next version", [](std::vector<uint8_t>& p) { put16(p, 4, 2); }},
      {"unknown flag", [](std::vector<uint8_t>& p) { put16(p, 6, 3); }},
      {"no alpha flag on BGRA", [](std::vector<uint8_t>& p) { put16(p, 6, 0); }},
      {"unknown FourCC", [](std::vector<uint8_t>& p) { put32(p, 8, 0x32315659); }},
      {"BGRX with an alpha plane", [](std::vector<uint8_t>& p) { put32(p, 8, CompressedFrame::fourCCBGRX); }},
      {"zero width", [](std::vector<uint8_t>& p) { put32(p, 12, 0); }},
      {"wider than the limit", [](std::vector<uint8_t>& p) { put32(p, 12, 16385); }},
      {"too many pixels", [](std::vector<uint8_t>& p) { put32(p, 12, 16384), put32(p, 16, 16384); }},
      {"taller than its bands", [](std::vector<uint8_t>& p) { put32(p, 16, 25); }},
      {"shorter than its bands", [](std::vector<uint8_t>& p) { put32(p, 16, 16); }},
      {"band height not a multiple of 8", [](std::vector<uint8_t>& p) { put16(p, 20, 7); }},
      {"no bands", [](std::vector<uint8_t>& p) { put16(p, 22, 0); }},
      {"alpha size off by one",
       [](std::vector<uint8_t>& p) { put32(p, 24, uint32_t(p[24] | p[25] << 8) + 1); }},
      {"band size too large", [](std::vector<uint8_t>& p) { put32(p, 28, 0xFFFFFFF0u); }},
      {"empty band", [](std::vector<uint8_t>& p) { put32(p, 32, 0); }},
      {"one byte more", [](std::vector<uint8_t>& p) { p.push_back(0); }},
      {"one byte less", [](std::vector<uint8_t>& p) { p.pop_back(); }},
      {"JPEG of another width", [](std::vector<uint8_t>& p) { put32(p, 12, 40); }},
      {"JPEG band cut short",
       [](std::vector<uint8_t>& p) {
         // The first band loses its end, the second band takes the bytes: sizes still add up.
         const uint32_t first = uint32_t(p[24] | p[25] << 8);
         const uint32_t second = uint32_t(p[32] | p[33] << 8);
         put32(p, 24, first - 20);
         put32(p, 32, second + 20);
       }},
  };
  kestrel::codec::VideoDecoder decoder(2);
  std::vector<uint8_t> out(48 * 4 * 20);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> payload = valid;
    c.corrupt(payload);
    EXPECT_NE(decoder.decode(payload.data(), payload.size(), CompressedFrame::fourCCBGRA, out.data(), 48 * 4,
                             out.size()),
              nullptr);
  }
  EXPECT_NE(decoder.decode(valid.data(), valid.size(), CompressedFrame::fourCCBGRA, out.data(), 48 * 4,
                           out.size() - 1),
            nullptr)
      << "output one byte short";
  EXPECT_NE(
      decoder.decode(valid.data(), valid.size(), CompressedFrame::fourCCBGRA, out.data(), 47 * 4, out.size()),
      nullptr)
      << "stride below the row";
  EXPECT_EQ(
      decoder.decode(valid.data(), valid.size(), CompressedFrame::fourCCBGRA, out.data(), 48 * 4, out.size()),
      nullptr)
      << "the decoder recovers after refusals";
  for (size_t cut = 0; cut < valid.size(); ++cut)
    ASSERT_NE(decoder.decode(valid.data(), cut, CompressedFrame::fourCCBGRA, out.data(), 48 * 4, out.size()),
              nullptr)
        << "cut at " << cut;
}

TEST(VideoEncoder, RefusesPicturesOutsideTheLayout) {
  std::vector<uint8_t> pixels(64 * 4 * 4);
  struct Case {
    const char* name;
    kestrel::codec::SourcePicture picture;
  };
  const Case cases[] = {
      {"no data", {nullptr, 256, CompressedFrame::fourCCBGRX, 64, 4}},
      {"unknown FourCC", {pixels.data(), 256, 0x32315659, 64, 4}},
      {"odd UYVY width", {pixels.data(), 256, CompressedFrame::fourCCUYVY, 63, 4}},
      {"stride below the row", {pixels.data(), 255, CompressedFrame::fourCCBGRX, 64, 4}},
      {"zero height", {pixels.data(), 256, CompressedFrame::fourCCBGRX, 64, 0}},
      {"wider than the limit", {pixels.data(), 256, CompressedFrame::fourCCBGRX, 16385, 1}},
  };
  kestrel::codec::VideoEncoder encoder({85, 1});
  for (const Case& c : cases) {
    std::vector<uint8_t> out(3, 1);
    EXPECT_FALSE(encoder.encode(c.picture, out)) << c.name;
    EXPECT_TRUE(out.empty()) << c.name;
  }
}

}  // namespace
