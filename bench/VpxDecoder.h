// The benchmark's decoder of VpxEncoder's payloads, treating every one as hostile:
// sizes are checked before libvpx sees a byte, a payload that fails drops
// that picture and every one after it until the next key frame (a
// reference lost makes the followers wrong, never shown).
//
// Thread rule: one thread at a time. Never touches Python.
#pragma once

#include <vpx/vpx_decoder.h>

#include <cstddef>
#include <cstdint>

#include "VpxEncoder.h"

namespace kestrel::bench {

class VpxDecoder {
 public:
  // The largest payload accepted: above any real picture's, so a bigger
  // one is hostile and refused before decoding.
  static constexpr size_t maxPayloadBytes = size_t(32) << 20;

  // Pictures larger than maxWidth x maxHeight are refused from their
  // header. Throws std::runtime_error when libvpx cannot start.
  VpxDecoder(VpxCodec codec, int maxWidth, int maxHeight, int threads = 2);
  ~VpxDecoder();
  VpxDecoder(const VpxDecoder&) = delete;
  VpxDecoder& operator=(const VpxDecoder&) = delete;

  // True with `out` pointing into the decoder's picture (valid until the
  // next call) when the payload decoded into a picture to show; false when
  // it was refused or failed, or a key frame is still awaited.
  bool decode(const uint8_t* payload, size_t size, Picture420& out);
  // After frames were lost on the way: wait for the next key frame.
  void awaitKeyFrame() { keyAwaited = true; }
  bool awaitingKeyFrame() const { return keyAwaited; }

 private:
  bool restart();

  VpxCodec codec;
  int maxWidth, maxHeight, threads;
  vpx_codec_ctx_t context{};
  bool open = false;
  bool keyAwaited = true;
};

}  // namespace kestrel::bench
