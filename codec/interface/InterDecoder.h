// Decodes InterEncoder's payloads (H.264 Annex B) with OpenH264, treating
// every one as hostile: the size and every parameter set's picture size are
// checked before OpenH264 sees a byte, and a payload that fails drops that
// picture and every one after it until the next key frame (a lost reference
// makes its followers wrong: they are never shown).
//
// Thread rule: one thread at a time. Never touches Python.
#pragma once

#include <cstddef>
#include <cstdint>

#include "Picture420.h"

class ISVCDecoder;

namespace kestrel::codec {

class InterDecoder {
 public:
  // Above any real picture's payload: a bigger one is refused unread.
  static constexpr size_t maxPayloadBytes = size_t(16) << 20;

  // Pictures larger than maxWidth x maxHeight are refused from their
  // parameter sets. Throws std::runtime_error when OpenH264 cannot start.
  InterDecoder(int maxWidth, int maxHeight);
  ~InterDecoder();
  InterDecoder(const InterDecoder&) = delete;
  InterDecoder& operator=(const InterDecoder&) = delete;

  // True with `out` pointing into the decoder's picture (valid until the
  // next call) when the payload gave a picture to show; false when it was
  // refused or failed, or a key frame is still awaited.
  bool decode(const uint8_t* payload, size_t size, Picture420& out);
  // After pictures were lost on the way: wait for the next key frame.
  void awaitKeyFrame() { keyAwaited = true; }
  bool awaitingKeyFrame() const { return keyAwaited; }

 private:
  bool restart();

  int maxWidth, maxHeight;
  ISVCDecoder* decoder = nullptr;
  bool keyAwaited = true;
};

}  // namespace kestrel::codec
