// The inter-frame codec: a moving picture through encoder and decoder
// (quality against the source, key frames only on request), a receiver
// joining or recovering at a key frame, and hostile payloads refused
// without harming the decoding that follows.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <random>
#include <vector>

#include "CompressedFrame.h"
#include "InterDecoder.h"
#include "InterEncoder.h"
#include "Planes420.h"

namespace {

using kestrel::codec::InterDecoder;
using kestrel::codec::InterEncoder;
using kestrel::codec::Picture420;

constexpr int width = 320, height = 240;

// A textured picture panned `k` * 3 pixels: motion the encoder must follow.
struct MovingPicture {
  std::vector<uint8_t> y, u, v;
  explicit MovingPicture(int k) : y(size_t(width) * height), u(size_t(width) * height / 4), v(u.size()) {
    for (int r = 0; r < height; ++r)
      for (int c = 0; c < width; ++c) {
        const double x = c + 3.0 * k;
        y[size_t(r) * width + c] =
            uint8_t(128 + 60 * std::sin(x / 13.0) * std::cos(r / 9.0) + 30 * std::sin((x + 2 * r) / 37.0));
      }
    for (int r = 0; r < height / 2; ++r)
      for (int c = 0; c < width / 2; ++c) {
        u[size_t(r) * (width / 2) + c] = uint8_t(128 + 40 * std::sin((c + 1.5 * k) / 17.0));
        v[size_t(r) * (width / 2) + c] = uint8_t(128 + 40 * std::cos(r / 11.0));
      }
  }
  Picture420 view() const {
    Picture420 p;
    p.planes[0] = y.data(), p.planes[1] = u.data(), p.planes[2] = v.data();
    p.strides[0] = width, p.strides[1] = p.strides[2] = width / 2;
    p.width = width, p.height = height;
    return p;
  }
};

double lumaPsnr(const MovingPicture& source, const Picture420& decoded) {
  double sum = 0;
  for (int r = 0; r < height; ++r)
    for (int c = 0; c < width; ++c) {
      const double d =
          double(source.y[size_t(r) * width + c]) - decoded.planes[0][size_t(r) * decoded.strides[0] + c];
      sum += d * d;
    }
  return sum == 0 ? 99 : 10 * std::log10(255.0 * 255.0 * width * height / sum);
}

struct Payload {
  std::vector<uint8_t> bytes;
  bool key = false;
};

// `count` pictures encoded, key frames at the indices in `keys` (and the first).
std::vector<Payload> encodeStream(int count, std::vector<int> keys = {}) {
  InterEncoder encoder({width, height, 60, 1500, 2});
  std::vector<Payload> out(static_cast<size_t>(count));
  for (int k = 0; k < count; ++k) {
    const bool ask = std::find(keys.begin(), keys.end(), k) != keys.end();
    EXPECT_TRUE(encoder.encode(MovingPicture(k).view(), ask, out[size_t(k)].bytes, out[size_t(k)].key)) << k;
  }
  return out;
}

TEST(InterCodec, RoundTripKeepsQualityAndKeysOnlyOnRequest) {
  const auto stream = encodeStream(40, {25});
  InterDecoder decoder(width, height);
  for (int k = 0; k < 40; ++k) {
    EXPECT_EQ(stream[size_t(k)].key, k == 0 || k == 25) << k;
    Picture420 out;
    ASSERT_TRUE(decoder.decode(stream[size_t(k)].bytes.data(), stream[size_t(k)].bytes.size(), out)) << k;
    ASSERT_EQ(out.width, width);
    ASSERT_EQ(out.height, height);
    // A fault (wrong plane, stride or reference) falls far below this floor.
    EXPECT_GT(lumaPsnr(MovingPicture(k), out), 30.0) << k;
  }
}

TEST(InterCodec, JoiningOrRecoveringDecoderWaitsForTheNextKeyFrame) {
  const auto stream = encodeStream(30, {12, 20});
  InterDecoder joiner(width, height), recovering(width, height);
  Picture420 out;
  for (int k = 0; k < 30; ++k) {
    const auto& p = stream[size_t(k)].bytes;
    if (k >= 5) {
      EXPECT_EQ(joiner.decode(p.data(), p.size(), out), k >= 12) << "joining at 5, picture " << k;
    }
    if (k == 15) recovering.awaitKeyFrame();  // pictures lost on the way
    EXPECT_EQ(recovering.decode(p.data(), p.size(), out), k < 15 || k >= 20) << "picture " << k;
  }
}

TEST(InterCodec, HostilePayloadsAreRefusedAndDecodingGoesOn) {
  const auto stream = encodeStream(6);
  const auto& key = stream[0].bytes;
  std::mt19937 random(7);
  std::vector<uint8_t> noise(4000);
  for (auto& b : noise) b = uint8_t(random());
  std::vector<uint8_t> flipped = key;
  for (size_t i = key.size() / 3; i < key.size(); i += 7) flipped[i] ^= 0xa5;
  const std::vector<uint8_t> startCodes = {0, 0, 1, 0x67, 0, 0, 1, 0x65};
  const std::vector<std::vector<uint8_t>> cases = {
      {},                                                                     // empty
      std::vector<uint8_t>(key.begin(), key.begin() + long(key.size() / 2)),  // truncated
      noise,
      flipped,
      startCodes,  // an unreadable parameter set
      std::vector<uint8_t>(InterDecoder::maxPayloadBytes + 1, 0),
  };
  for (size_t c = 0; c < cases.size(); ++c) {
    InterDecoder decoder(width, height);
    Picture420 out;
    EXPECT_FALSE(decoder.decode(cases[c].data(), cases[c].size(), out)) << "case " << c;
    // The stream that follows decodes from its key frame on.
    for (size_t k = 0; k < stream.size(); ++k)
      EXPECT_TRUE(decoder.decode(stream[k].bytes.data(), stream[k].bytes.size(), out)) << c << " " << k;
  }
  // A picture larger than the decoder takes is refused from its parameter set.
  InterDecoder small(width / 2, height / 2);
  Picture420 out;
  EXPECT_FALSE(small.decode(key.data(), key.size(), out));
}

}  // namespace

namespace {

using kestrel::codec::CompressedFrame;

// A smooth picture packed as `fourCC`: gradients a 4:2:0 round trip keeps
// within a few steps, alpha (where there is one) a ramp.
std::vector<uint8_t> smoothPacked(uint32_t fourCC, int w, int h) {
  const size_t rowBytes = CompressedFrame::rowBytes(fourCC, w);
  std::vector<uint8_t> out(rowBytes * size_t(h));
  for (int r = 0; r < h; ++r)
    for (int c = 0; c < w; ++c) {
      uint8_t* row = out.data() + size_t(r) * rowBytes;
      if (fourCC == CompressedFrame::fourCCUYVY) {
        row[2 * c + 1] = uint8_t(40 + 3 * c + r);                       // luma
        row[2 * c] = uint8_t(c % 2 ? 128 + r : 100 + (c / 2) + r / 2);  // V at odd, U at even
        continue;
      }
      uint8_t* p = row + 4 * size_t(c);
      p[0] = uint8_t(60 + 2 * c), p[1] = uint8_t(80 + 3 * r), p[2] = uint8_t(200 - c - r);
      p[3] = uint8_t(7 * c);
    }
  return out;
}

}  // namespace

TEST(InterCodec, PlanesRoundTripEveryFourCCWithinAFewSteps) {
  const int w = 64, h = 32;
  for (uint32_t fourCC :
       {CompressedFrame::fourCCBGRX, CompressedFrame::fourCCBGRA, CompressedFrame::fourCCRGBX,
        CompressedFrame::fourCCRGBA, CompressedFrame::fourCCUYVY}) {
    const auto source = smoothPacked(fourCC, w, h);
    const size_t rowBytes = CompressedFrame::rowBytes(fourCC, w);
    kestrel::codec::Planes420 planes;
    Picture420 picture;
    ASSERT_TRUE(planes.fromPacked({source.data(), rowBytes, fourCC, w, h}, picture));
    std::vector<uint8_t> back(source.size());
    ASSERT_TRUE(kestrel::codec::Planes420::toPacked(picture, fourCC, back.data(), rowBytes));
    const bool packed4 = fourCC != CompressedFrame::fourCCUYVY;
    int worst = 0;
    for (size_t i = 0; i < source.size(); ++i) {
      if (packed4 && i % 4 == 3) {
        ASSERT_EQ(back[i], 255) << "alpha does not travel";
        continue;
      }
      worst = std::max(worst, std::abs(int(back[i]) - int(source[i])));
    }
    // Chroma shared by 2x2 costs a step or few on gradients; a swapped channel or
    // a wrong chroma row costs tens.
    EXPECT_LE(worst, 8) << std::hex << fourCC;
  }
  // Odd sizes and unknown FourCCs are refused, not read past.
  const auto source = smoothPacked(CompressedFrame::fourCCBGRX, 4, 4);
  kestrel::codec::Planes420 planes;
  Picture420 picture;
  EXPECT_FALSE(planes.fromPacked({source.data(), 16, CompressedFrame::fourCCBGRX, 3, 4}, picture));
  EXPECT_FALSE(planes.fromPacked({source.data(), 16, CompressedFrame::fourCCBGRX, 4, 3}, picture));
  EXPECT_FALSE(planes.fromPacked({source.data(), 8, CompressedFrame::fourCCBGRX, 4, 4}, picture));
  EXPECT_FALSE(planes.fromPacked({source.data(), 16, 0x3231564e, 4, 4}, picture));
}
