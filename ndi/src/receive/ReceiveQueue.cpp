/*
 * Holds received frames in arrival order between the connection thread, which pushes them, and the
 * threads that take them. One mutex guards the frames, counters and ask times; push() and stop()
 * signal the condition that take() and pause() sleep on. Each kind has its own limits, and its
 * oldest frames make room when it is full. How recently a kind was asked for decides how many
 * bytes of it are kept and whether decoding it is worth starting. After stop(), waits return early
 * until restart() empties the queue.
 */
#include "ReceiveQueue.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <chrono>
#include <thread>

#include "TimeBase.h"

namespace kestrel::ndi {

namespace {

// How long before a steady stream's next frame is due a waiting take()
// wakes to look for it awake, and after, at most, it gives up looking.
constexpr auto spinLead = std::chrono::microseconds(300);

void spinPause() {
#if defined(__SSE2__)
  _mm_pause();
#else
  std::this_thread::yield();
#endif
}

struct Bounds {
  size_t frames;
  size_t bytes;
};

Bounds boundsOf(MessageType type) {
  switch (type) {
    case MessageType::video:
      return {ReceiveQueue::videoLimit, ReceiveQueue::videoByteLimit};
    case MessageType::audio:
      return {ReceiveQueue::audioLimit, ReceiveQueue::audioByteLimit};
    default:
      return {ReceiveQueue::metadataLimit, ReceiveQueue::metadataByteLimit};
  }
}

size_t kindIndex(MessageType type) {
  return type == MessageType::video ? 0 : type == MessageType::audio ? 1 : 2;
}

// Two frame periods (at most two seconds) and 25 ms.
int64_t staleAfterNs(const MessageHeader& header) {
  // At 50/1 the period is 20 ms, so a frame is stale after 65 ms; without a usable rate it stays 0
  // and only the 25 ms count.
  int64_t periodNs = 0;
  if (header.frameRateN > 0 && header.frameRateD > 0)
    periodNs = std::min<int64_t>(int64_t(1e9) * header.frameRateD / header.frameRateN, int64_t(1e9));
  return 2 * periodNs + 25000000;
}

size_t bytesOf(const QueuedFrame& frame) { return frame.buffer ? frame.buffer->size : 0; }

double secondsOf(const QueuedFrame& frame) {
  const MessageHeader& h = frame.header;
  return h.type == MessageType::audio && h.sampleRate > 0 ? double(h.samples) / h.sampleRate : 0;
}

}  // namespace

ReceiveQueue::ReceiveQueue(std::chrono::milliseconds unasked) : unaskedAfter(unasked) {
  frames.reserve(videoLimit + audioLimit + metadataLimit + 1);
  const Clock::time_point now = Clock::now();
  for (Clock::time_point& t : askedAt) t = now;
}

void ReceiveQueue::push(QueuedFrame&& frame) {
  std::vector<FrameRef> dropped;  // let go after the lock
  {
    std::lock_guard<std::mutex> lock(mutex);
    const MessageType type = frame.header.type;
    Bounds bounds = boundsOf(type);
    // No take() for this kind began within unaskedAfter: less memory is spent on it.
    const bool unasked = Clock::now() - askedAt[kindIndex(type)] > unaskedAfter;
    if (unasked) bounds.bytes = std::min(bounds.bytes, unaskedBytes);
    size_t sameKind = 0, bytes = 0;
    double seconds = 0;
    for (const QueuedFrame& f : frames)
      if (f.header.type == type) {
        ++sameKind;
        bytes += bytesOf(f);
        seconds += secondsOf(f);
      }
    const size_t incoming = bytesOf(frame);
    const double incomingSeconds = secondsOf(frame);
    const size_t kind = kindIndex(type);
    ++counted.pushed[kind];
    // Refused before the eviction loop, which would empty the kind for a frame that cannot fit.
    // While the kind is asked for, a frame over the byte limit is still queued, once all others of
    // its kind are gone.
    if (unasked && incoming > bounds.bytes) {
      ++counted.dropped[kind];
      dropped.push_back(std::move(frame.buffer));
      return;
    }
    // Oldest first, until the newcomer fits.
    for (auto it = frames.begin();
         it != frames.end() && (sameKind >= bounds.frames || bytes + incoming > bounds.bytes ||
                                seconds + incomingSeconds > audioSecondsLimit);) {
      if (it->header.type != type) {
        ++it;
        continue;
      }
      --sameKind;
      ++counted.dropped[kind];
      bytes -= bytesOf(*it);
      seconds -= secondsOf(*it);
      dropped.push_back(std::move(it->buffer));
      it = frames.erase(it);
    }
    frame.queuedAtNs = TimeBase::steadyNs();
    if (type == MessageType::video)
      noteVideoArrival(Clock::time_point(std::chrono::nanoseconds(frame.queuedAtNs)));
    frames.push_back(std::move(frame));
    // Raised under the mutex with the frame already in place, so a spinning take() that sees the
    // new count can look for it.
    pushes.fetch_add(1, std::memory_order_release);
  }
  changed.notify_all();
}

// True tells the caller to skip decoding; the frame is then already counted as pushed and dropped.
// A take() still waiting counts as asking even if it began longer than unaskedAfter ago, hence the
// takers count.
bool ReceiveQueue::refuseBeforeWork(MessageType type) {
  std::lock_guard<std::mutex> lock(mutex);
  const size_t kind = kindIndex(type);
  size_t sameKind = 0;
  for (const QueuedFrame& f : frames) sameKind += f.header.type == type;
  const bool asked = takers[kind] > 0 || Clock::now() - askedAt[kind] <= unaskedAfter;
  if (asked && sameKind < untakenWorkLimit) return false;
  ++counted.pushed[kind];
  ++counted.dropped[kind];
  return true;
}

void ReceiveQueue::countPartDropped(MessageType type) {
  std::lock_guard<std::mutex> lock(mutex);
  ++counted.dropped[kindIndex(type)];
}

void ReceiveQueue::countDropped(MessageType type) {
  std::lock_guard<std::mutex> lock(mutex);
  ++counted.pushed[kindIndex(type)];
  ++counted.dropped[kindIndex(type)];
}

bool ReceiveQueue::take(uint32_t types, uint32_t timeoutMs, QueuedFrame& out) {
  auto wanted = [types](const QueuedFrame& f) { return (types & messageBit(f.header.type)) != 0; };
  std::unique_lock<std::mutex> lock(mutex);
  const Clock::time_point now = Clock::now();
  for (MessageType type : {MessageType::video, MessageType::audio, MessageType::metadata})
    if ((types & messageBit(type)) != 0) {
      askedAt[kindIndex(type)] = now;
      ++takers[kindIndex(type)];
    }
  auto found = frames.end();
  // Also sets found, so it must run again after every unlock: a push or another take() may have
  // moved the frames. A frame still queued is returned even when stopping.
  auto ready = [&] {
    found = std::find_if(frames.begin(), frames.end(), wanted);
    return stopping || found != frames.end();
  };
  const Clock::time_point deadline = now + std::chrono::milliseconds(timeoutMs);
  if (!ready() && (types & messageBit(MessageType::video)) != 0 && videoPeriod > Clock::duration::zero()) {
    // A steady stream's next frame is due: sleep until just before, then
    // look for it awake, so its hand-over costs this thread no wake-up.
    const Clock::time_point due = lastVideo + videoPeriod;
    if (due - spinLead > now && due + spinLead < deadline &&
        !changed.wait_until(lock, due - spinLead, ready)) {
      // Read under the lock, so a push after the unlock below is sure to change it and end the
      // spin.
      const uint64_t seen = pushes.load(std::memory_order_relaxed);
      lock.unlock();
      const Clock::time_point until = Clock::now() + 2 * spinLead;
      for (int i = 0; pushes.load(std::memory_order_acquire) == seen; ++i) {
        if (i % 64 == 63 && Clock::now() >= until) break;
        spinPause();
      }
      lock.lock();
    }
  }
  // Checks ready() before sleeping, so it picks up what the spin saw. An audio push ends the spin
  // too; a video-only caller then sleeps on here.
  changed.wait_until(lock, deadline, ready);
  for (MessageType type : {MessageType::video, MessageType::audio, MessageType::metadata})
    if ((types & messageBit(type)) != 0) --takers[kindIndex(type)];
  if (found == frames.end()) return false;
  if (found->header.type == MessageType::video) {
    const int64_t nowNs = TimeBase::steadyNs();
    std::vector<FrameRef> dropped;  // let go after the lock
    for (;;) {
      auto newer = std::find_if(found + 1, frames.end(),
                                [](const QueuedFrame& f) { return f.header.type == MessageType::video; });
      if (newer == frames.end() || nowNs - found->queuedAtNs <= staleAfterNs(found->header)) break;
      ++counted.dropped[0];
      dropped.push_back(std::move(found->buffer));
      // Erasing shifts later frames down by one and invalidates both iterators: with found at 0
      // and newer at 2, the newer one ends up at 1.
      const auto at = newer - frames.begin() - 1;
      frames.erase(found);
      found = frames.begin() + at;
    }
    out = std::move(*found);
    frames.erase(found);
    // dropped is destroyed before lock on the way out, so the lock is let go by hand first.
    lock.unlock();
    return true;
  }
  out = std::move(*found);
  frames.erase(found);
  return true;
}

// Called with the mutex held. The period is a running average in which a new gap weighs one
// eighth: 16 ms followed by a gap of 24 ms gives (24 + 112) / 8 = 17 ms.
void ReceiveQueue::noteVideoArrival(Clock::time_point at) {
  const Clock::duration gap = at - lastVideo;
  lastVideo = at;
  if (gap <= std::chrono::milliseconds(1) || gap >= std::chrono::milliseconds(100))
    videoPeriod = Clock::duration::zero();  // back to back, or no steady stream: nothing to expect
  else
    videoPeriod = videoPeriod == Clock::duration::zero() ? gap : (gap + 7 * videoPeriod) / 8;
}

void ReceiveQueue::stop() {
  {
    std::lock_guard<std::mutex> lock(mutex);
    stopping = true;
  }
  changed.notify_all();
}

void ReceiveQueue::restart() {
  std::vector<QueuedFrame> dropped;  // let go after the lock
  std::lock_guard<std::mutex> lock(mutex);
  dropped.swap(frames);
  // The swap gave the reserved storage away, so it is reserved anew.
  frames.reserve(videoLimit + audioLimit + metadataLimit + 1);
  stopping = false;
}

bool ReceiveQueue::stopped() {
  std::lock_guard<std::mutex> lock(mutex);
  return stopping;
}

size_t ReceiveQueue::queuedBytes(MessageType type) {
  std::lock_guard<std::mutex> lock(mutex);
  size_t bytes = 0;
  for (const QueuedFrame& f : frames)
    if (f.header.type == type) bytes += bytesOf(f);
  return bytes;
}

ReceiveQueue::Counts ReceiveQueue::counts() {
  std::lock_guard<std::mutex> lock(mutex);
  return counted;
}

ReceiveQueue::Waiting ReceiveQueue::waiting() {
  std::lock_guard<std::mutex> lock(mutex);
  Waiting now;
  for (const QueuedFrame& f : frames) ++now.byKind[kindIndex(f.header.type)];
  return now;
}

// Sleeps between connection attempts. A push wakes it, but only stop() ends it early; true tells
// the connection loop to leave.
bool ReceiveQueue::pause(int delayMs) {
  std::unique_lock<std::mutex> lock(mutex);
  changed.wait_for(lock, std::chrono::milliseconds(delayMs), [this] { return stopping; });
  return stopping;
}

}  // namespace kestrel::ndi
