// A candidate of the inter-codec benchmark: libvpx's real-time encoder (VP8 or
// VP9) over 4:2:0 planes, rate control by a target bitrate, no look-ahead
// (every picture in gives its payload out before the next), a key frame
// only on request, so the caller decides when a receiver needs one.
//
// Thread rule: one thread at a time; encode() blocks while libvpx's own
// threads (made at construction) work. Never touches Python.
#pragma once

#include <vpx/vpx_encoder.h>

#include <cstdint>
#include <vector>

#include "Picture420.h"

namespace kestrel::bench {

using codec::Picture420;

enum class VpxCodec { vp8, vp9 };

struct VpxSettings {
  VpxCodec codec = VpxCodec::vp9;
  int width = 0;  // even, 16..16384
  int height = 0;
  int framesPerSecond = 60;
  int bitrateKbps = 20000;
  int threads = 4;
  int speed = 8;  // libvpx's cpu-used: higher is faster, fewer bits saved
};

class VpxEncoder {
 public:
  // Throws std::invalid_argument for a size outside the limits,
  // std::runtime_error when libvpx refuses the settings.
  explicit VpxEncoder(const VpxSettings& settings);
  ~VpxEncoder();
  VpxEncoder(const VpxEncoder&) = delete;
  VpxEncoder& operator=(const VpxEncoder&) = delete;

  // Replaces `out` with the payload of `picture` (its size must be the
  // settings'); `keyFrame` asks for a picture decodable on its own, and
  // `wasKey` tells whether it is one. False when the size differs or the
  // codec fails; `out` is then empty and the next picture is a key frame.
  bool encode(const Picture420& picture, bool keyFrame, std::vector<uint8_t>& out, bool& wasKey);
  // From the next picture on; clamped to 100..1000000 kbit/s.
  bool setBitrate(int kbps);
  const VpxSettings& settings() const { return chosen; }

 private:
  VpxSettings chosen;
  vpx_codec_enc_cfg_t config{};
  vpx_codec_ctx_t context{};
  int64_t pts = 0;
  bool keyOwed = true;
};

}  // namespace kestrel::bench
