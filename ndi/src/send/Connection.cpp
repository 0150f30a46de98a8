#include "Connection.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <iterator>
#include <system_error>

#include "Report.h"
#include "ThreadStart.h"

namespace kestrel::ndi {

Connection::Connection(SocketStream streamIn, bool local, bool sameHostIn, const TransportTimings& timingsIn,
                       FramePool& readPool, HelloCallback onHelloIn, MessageCallback onMessageIn,
                       ClosedCallback onClosedIn, PeerIdentity peer)
    : sameHost(sameHostIn),
      stream(std::move(streamIn)),
      isLocal(local),
      timings(timingsIn),
      reader(readPool, WireProtocol::acceptedBy(Direction::toSender, local ? Path::local : Path::tcp)),
      onHello(std::move(onHelloIn)),
      onMessage(std::move(onMessageIn)),
      onClosed(std::move(onClosedIn)),
      peerIdentity(peer) {
  if (isLocal) {
    control.reset(new Control[controlLimit]);
    // A local peer whose credentials cannot be read is not taken.
    pid_t pid = 0;
    uid_t uid = 0;
    if (!stream.peerCredentials(pid, uid))
      throw std::system_error(errno, std::generic_category(), "cannot read the credentials of a local peer");
  }
  readerThread = startThread("receiver reader", [this] { readLoop(); });
  try {
    writerThread = startThread("receiver writer", [this] { writeLoop(); });
  } catch (...) {
    close();
    readerThread.join();
    throw;
  }
}

Connection::~Connection() {
  close();
  if (writerThread.joinable()) writerThread.join();
  if (readerThread.joinable()) readerThread.join();
}

void Connection::close() noexcept {
  stream.shutdown();
  {
    std::lock_guard<std::mutex> lock(mutex);
    isClosed.store(true, std::memory_order_release);
  }
  wake.notify_all();
}

void Connection::offerVideo(FrameRef message) {
  FrameRef replaced;  // released outside the lock
  {
    std::lock_guard<std::mutex> lock(mutex);
    if (isClosed.load(std::memory_order_relaxed)) return;
    replaced = std::exchange(videoSlot, std::move(message));
    videoSequence = nextSequence++;
  }
  if (replaced) meter.replaced();
  wake.notify_one();
}

void Connection::offerQueued(FrameRef message) {
  FrameRef dropped;
  {
    std::lock_guard<std::mutex> lock(mutex);
    if (isClosed.load(std::memory_order_relaxed)) return;
    if (queueCount == queueLimit) {
      dropped = std::move(queue[queueHead]);
      queueHead = (queueHead + 1) % queueLimit;
      --queueCount;
    }
    queue[(queueHead + queueCount) % queueLimit] = std::move(message);
    queueSequence[(queueHead + queueCount) % queueLimit] = nextSequence++;
    ++queueCount;
  }
  wake.notify_one();
}

namespace {

// The stream as the hello reads it: every byte of it by one deadline, so a
// peer that trickles its hello in cannot hold a slot past it.
struct HelloDeadline {
  SocketStream& stream;
  std::chrono::steady_clock::time_point deadline;
  bool readExact(void* dst, size_t bytes, int, int) { return stream.readExactBy(dst, bytes, deadline); }
};

}  // namespace

bool Connection::offerControl(const MessageHeader& header, OwnedFd descriptor) {
  bool broken = false;
  {
    std::lock_guard<std::mutex> lock(mutex);
    if (isClosed.load(std::memory_order_relaxed) || !control) return false;
    // With nothing queued before it and the socket free, the message goes at
    // once from this thread: waking the writer thread would add its wake-up
    // to the frame's latency.
    if (controlCount == 0 && queueCount == 0 && !videoSlot && writeMutex.try_lock()) {
      uint8_t bytes[WireProtocol::headerBytes];
      WireProtocol::encode(header, bytes);
      const long written = stream.writeNow(bytes, sizeof bytes, descriptor.get());
      writeMutex.unlock();
      if (written == long(sizeof bytes)) return true;
      broken = written != 0;  // part of a message cannot be continued
    }
    if (!broken && controlCount < controlLimit) {
      Control& entry = control[(controlHead + controlCount++) % controlLimit];
      WireProtocol::encode(header, entry.header);
      entry.descriptor = std::move(descriptor);
      entry.sequence = nextSequence++;
      wake.notify_one();
      return true;
    }
  }
  close();
  return false;
}

void Connection::readLoop() {
  ReceivedMessage message;
  try {
    HelloDeadline helloStream{
        stream, std::chrono::steady_clock::now() + std::chrono::milliseconds(timings.helloTimeoutMs)};
    if (reader.read(helloStream, 0, 0, message) == MessageReader::Result::message &&
        message.header.type == MessageType::hello) {
      bandwidthAsked.store(message.header.bandwidth, std::memory_order_release);
      codings.store(message.header.videoCodings, std::memory_order_release);
      hello.store(true, std::memory_order_release);
      onHello(*this);
      // Between messages a receiver may stay silent for as long as it likes.
      while (reader.read(stream, -1, timings.stallTimeoutMs, message) == MessageReader::Result::message &&
             message.header.type != MessageType::hello) {
        if (message.header.type == MessageType::keepalive) continue;
        if (message.header.type == MessageType::tally)
          tally.store((message.header.onProgram ? 1u : 0u) | (message.header.onPreview ? 2u : 0u),
                      std::memory_order_release);
        onMessage(*this, message);
      }
    }
  } catch (...) {
    // Out of memory for one message: the connection ends, the sender goes on.
    report::stopped("a receiver's connection");
  }
  message.payload.reset();
  close();
  onClosed(*this);
}

bool Connection::writeMessage(FrameBuffer& message) {
  // The sender may still be copying the picture in: send what is final, and
  // wait for the rest (a copy outpaces loopback TCP, so the wait is short).
  size_t sent = 0;
  while (sent < message.size) {
    const size_t ready = std::min(message.size, message.readyBytes());
    if (ready == sent) {
      if (closed()) return false;
      std::this_thread::yield();
      continue;
    }
    if (!stream.writeAll(message.data() + sent, ready - sent, timings.stallTimeoutMs)) return false;
    sent = ready;
  }
  return true;
}

void Connection::writeLoop() {
  uint8_t keepalive[WireProtocol::headerBytes];
  MessageHeader header;
  header.type = MessageType::keepalive;
  WireProtocol::encode(header, keepalive);

  std::unique_lock<std::mutex> lock(mutex);
  while (!isClosed.load(std::memory_order_relaxed)) {
    FrameRef next;
    Control small;
    bool haveSmall = false;
    bool isVideo = false;
    const bool woken = wake.wait_for(lock, std::chrono::milliseconds(timings.keepaliveMs), [&] {
      return isClosed.load(std::memory_order_relaxed) || queueCount > 0 || videoSlot || controlCount > 0;
    });
    if (isClosed.load(std::memory_order_relaxed)) break;
    // The lane whose head was offered first goes first.
    const uint64_t none = UINT64_MAX;
    const uint64_t videoAt = videoSlot ? videoSequence : none;
    const uint64_t queueAt = queueCount > 0 ? queueSequence[queueHead] : none;
    const uint64_t controlAt = controlCount > 0 ? control[controlHead].sequence : none;
    if (controlAt != none && controlAt < videoAt && controlAt < queueAt) {
      Control& entry = control[controlHead];
      std::copy(std::begin(entry.header), std::end(entry.header), std::begin(small.header));
      small.descriptor = std::move(entry.descriptor);
      haveSmall = true;
      controlHead = (controlHead + 1) % controlLimit;
      --controlCount;
    } else if (videoAt != none && videoAt < queueAt) {
      next = std::move(videoSlot);
      isVideo = true;
    } else if (queueAt != none) {
      next = std::move(queue[queueHead]);
      queueHead = (queueHead + 1) % queueLimit;
      --queueCount;
    }
    // Taken before `mutex` is let go, so a direct write in offerControl()
    // cannot overtake this message.
    std::unique_lock<std::mutex> writing(writeMutex);
    lock.unlock();
    bool ok;
    if (haveSmall)
      ok = stream.writeAll(small.header, sizeof small.header, timings.stallTimeoutMs, small.descriptor.get());
    else if (next && isVideo) {
      const auto start = std::chrono::steady_clock::now();
      ok = writeMessage(*next);
      meter.wrote(next->size, std::chrono::duration_cast<std::chrono::nanoseconds>(
                                  std::chrono::steady_clock::now() - start)
                                  .count());
    } else if (next)
      ok = writeMessage(*next);
    else
      ok = woken || stream.writeAll(keepalive, sizeof keepalive, timings.stallTimeoutMs);
    writing.unlock();
    next.reset();
    small.descriptor.reset();
    lock.lock();
    if (!ok) break;
  }
  lock.unlock();
  close();
}

}  // namespace kestrel::ndi
