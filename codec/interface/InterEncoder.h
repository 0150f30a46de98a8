// Inter-frame video for narrow links: OpenH264's real-time camera encoder
// over 4:2:0 planes, rate control by a target bitrate, no look-ahead (each
// picture's payload comes out before the next goes in), the codec never
// skipping a picture, and a key frame (an IDR with its parameter sets) only
// when the caller asks, so the caller decides when a receiver needs one.
//
// Thread rule: one thread at a time; encode() blocks while OpenH264's own
// slice threads work. Never touches Python.
#pragma once

#include <cstdint>
#include <vector>

#include "Picture420.h"

class ISVCEncoder;

namespace kestrel::codec {

struct InterSettings {
  int width = 0;  // even, 16..4096
  int height = 0;
  int framesPerSecond = 60;
  int bitrateKbps = 20000;
  int threads = 4;  // one slice each
};

class InterEncoder {
 public:
  // Throws std::invalid_argument for a size outside the limits,
  // std::runtime_error when OpenH264 refuses the settings.
  explicit InterEncoder(const InterSettings& settings);
  ~InterEncoder();
  InterEncoder(const InterEncoder&) = delete;
  InterEncoder& operator=(const InterEncoder&) = delete;

  // Replaces `out` with the payload (Annex B) of `picture`, whose size must
  // be the settings'; `keyFrame` asks for a picture decodable on its own,
  // `wasKey` tells whether it is one. False when the size differs or the
  // codec fails; `out` is then empty and the next picture is a key frame.
  bool encode(const Picture420& picture, bool keyFrame, std::vector<uint8_t>& out, bool& wasKey);
  // From the next picture on; clamped to 100..500000 kbit/s.
  bool setBitrate(int kbps);
  const InterSettings& settings() const { return chosen; }

 private:
  InterSettings chosen;
  ISVCEncoder* encoder = nullptr;
  int64_t frameIndex = 0;
  bool keyOwed = true;
};

}  // namespace kestrel::codec
