#include "SlotLayout.h"

#include <cstring>

namespace kestrel::ndi {

namespace {
constexpr size_t atBegin = 0;
constexpr size_t atEnd = 8;

uint64_t* field(uint8_t* slot, size_t at) { return reinterpret_cast<uint64_t*>(slot + at); }
const uint64_t* field(const uint8_t* slot, size_t at) { return reinterpret_cast<const uint64_t*>(slot + at); }

// The sequence lock's two fences. GCC refuses thread fences under
// ThreadSanitizer, which does not model them. On x86-64 neither fence is an
// instruction (stores keep their order among stores, loads among loads), only
// a bar to the compiler's reordering: the signal fence is that same bar, so
// the sanitized build orders exactly as the plain one. Elsewhere the fence
// stays, and a sanitized build there fails loudly rather than order less.
#if defined(__SANITIZE_THREAD__) && defined(__x86_64__)
void releaseFence() { __atomic_signal_fence(__ATOMIC_RELEASE); }
void acquireFence() { __atomic_signal_fence(__ATOMIC_ACQUIRE); }
#else
void releaseFence() { __atomic_thread_fence(__ATOMIC_RELEASE); }
void acquireFence() { __atomic_thread_fence(__ATOMIC_ACQUIRE); }
#endif
}  // namespace

uint64_t SlotLayout::bufferBytesFor(uint64_t payloadBytes) {
  return (payloadAt + payloadBytes + 1 + unitBytes - 1) / unitBytes * unitBytes;  // + the NUL after any text
}

void SlotLayout::beginWrite(uint8_t* slot, uint64_t sequence) {
  __atomic_store_n(field(slot, atBegin), sequence, __ATOMIC_RELAXED);
  // Orders the store above before every store of the frame that follows.
  releaseFence();
}

void SlotLayout::endWrite(uint8_t* slot, uint64_t sequence) {
  __atomic_store_n(field(slot, atEnd), sequence, __ATOMIC_RELEASE);
}

bool SlotLayout::readHeader(const uint8_t* slot, size_t slotBytes, Ring ring, uint64_t sequence,
                            MessageHeader& header) {
  if (slotBytes < payloadAt) return false;
  if (__atomic_load_n(field(slot, atEnd), __ATOMIC_ACQUIRE) != sequence) return false;
  uint8_t bytes[WireProtocol::headerBytes];
  std::memcpy(bytes, slot + headerAt, sizeof bytes);
  if (!unchanged(slot, sequence)) return false;
  if (WireProtocol::decode(bytes, header) != nullptr) return false;
  const MessageType expected = ring == Ring::video ? MessageType::video : MessageType::audio;
  return header.type == expected && header.payloadBytes < slotBytes - payloadAt;
}

bool SlotLayout::unchanged(const uint8_t* slot, uint64_t sequence) {
  // Orders the reads of the frame before the load below: a writer that began
  // a new frame before they finished has stored its new sequence by then.
  acquireFence();
  return __atomic_load_n(field(slot, atBegin), __ATOMIC_RELAXED) == sequence;
}

}  // namespace kestrel::ndi
