/*
 * Runs one TCP connection on two threads: one reads what the peer sends, the other writes frames
 * to it. The reader insists on a hello first, publishes what it asked for, then passes later
 * messages to the callbacks until the stream ends. The offer functions only store a message under
 * the mutex: a new picture replaces an unsent one, other messages enter a ring that drops its
 * oldest when full. The writer sends whichever waiting message has the lower sequence number,
 * outside the mutex. Either thread closes the connection as it ends, which stops the other.
 */
#include "Connection.h"

#include <algorithm>
#include <chrono>

namespace kestrel::ndi {

// The reader starts in the body, after every member is initialised; its callbacks may run before
// the constructor returns.
Connection::Connection(TcpStream streamIn, bool sameHostIn, const TransportTimings& timingsIn,
                       FramePool& readPool, HelloCallback onHelloIn, MessageCallback onMessageIn,
                       ClosedCallback onClosedIn)
    : sameHost(sameHostIn),
      stream(std::move(streamIn)),
      timings(timingsIn),
      reader(readPool, WireProtocol::acceptedBy(Direction::toSender)),
      onHello(std::move(onHelloIn)),
      onMessage(std::move(onMessageIn)),
      onClosed(std::move(onClosedIn)) {
  readerThread = std::thread([this] { readLoop(); });
  try {
    writerThread = std::thread([this] { writeLoop(); });
  } catch (...) {
    // The destructor does not run for a half-built object, and destroying a joinable std::thread
    // ends the process, so the reader is stopped and joined here.
    close();
    readerThread.join();
    throw;
  }
}

// Must not run on either of the two threads, for example from a callback: a thread cannot join
// itself.
Connection::~Connection() {
  close();
  if (writerThread.joinable()) writerThread.join();
  if (readerThread.joinable()) readerThread.join();
}

void Connection::close() noexcept {
  stream.shutdown();
  {
    // Setting the flag under the mutex keeps the writer from missing the wake between testing its
    // condition and going to sleep.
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
    // A replacement takes a new place in the order: if picture 5 is replaced after audio 6 was
    // queued, the new picture is 7 and the audio goes first.
    videoSequence = nextSequence++;
  }
  wake.notify_one();
}

void Connection::offerQueued(FrameRef message) {
  FrameRef dropped;
  {
    std::lock_guard<std::mutex> lock(mutex);
    if (isClosed.load(std::memory_order_relaxed)) return;
    // With a limit of 4, head 3 and 4 queued, slot 3 is dropped, head becomes 0, the count 3, and
    // the new message goes into slot (0 + 3) % 4 = 3.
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

void Connection::readLoop() {
  ReceivedMessage message;
  try {
    if (reader.read(stream, timings.helloTimeoutMs, timings.helloTimeoutMs, message) ==
            MessageReader::Result::message &&
        message.header.type == MessageType::hello) {
      // Both values are stored before the hello flag, so a thread that sees the flag through an
      // acquire load sees them too.
      bandwidthAsked.store(message.header.bandwidth, std::memory_order_release);
      codings.store(message.header.videoCodings, std::memory_order_release);
      hello.store(true, std::memory_order_release);
      onHello(*this);
      // Between messages a receiver may stay silent for as long as it likes.
      while (reader.read(stream, -1, timings.stallTimeoutMs, message) == MessageReader::Result::message &&
             message.header.type != MessageType::hello) {
        if (message.header.type == MessageType::keepalive) continue;
        // Program is bit 0 and preview bit 1, so both together give 3. The message still goes on
        // to onMessage.
        if (message.header.type == MessageType::tally)
          tally.store((message.header.onProgram ? 1u : 0u) | (message.header.onPreview ? 2u : 0u),
                      std::memory_order_release);
        onMessage(*this, message);
      }
    }
  } catch (...) {
    // Out of memory for one message: the connection ends, the sender goes on.
  }
  message.payload.reset();
  close();
  // Called once per connection, even when no hello came. It runs outside the try block, so it must
  // not throw, and the writer may still be finishing.
  onClosed(*this);
}

bool Connection::writeMessage(FrameBuffer& message) {
  // The sender may still be copying the picture in: send what is final, and
  // wait for the rest (a copy outpaces loopback TCP, so the wait is short).
  size_t sent = 0;
  while (sent < message.size) {
    const size_t ready = std::min(message.size, message.readyBytes());
    // No new bytes are final yet. Checking for closure here keeps the loop from spinning on after
    // the connection has ended.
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
    // False means the wait timed out with nothing to send; only then does a keepalive go out.
    const bool woken = wake.wait_for(lock, std::chrono::milliseconds(timings.keepaliveMs), [&] {
      return isClosed.load(std::memory_order_relaxed) || queueCount > 0 || videoSlot;
    });
    if (isClosed.load(std::memory_order_relaxed)) break;
    if (videoSlot && (queueCount == 0 || videoSequence < queueSequence[queueHead])) {
      next = std::move(videoSlot);
    } else if (queueCount > 0) {
      next = std::move(queue[queueHead]);
      queueHead = (queueHead + 1) % queueLimit;
      --queueCount;
    }
    // Writing can block for as long as the stall timeout, so offering threads must not wait for
    // it.
    lock.unlock();
    bool ok;
    if (next)
      ok = writeMessage(*next);
    else
      ok = woken || stream.writeAll(keepalive, sizeof keepalive, timings.stallTimeoutMs);
    next.reset();
    lock.lock();
    if (!ok) break;
  }
  // close() locks the same mutex, which this thread still holds on either way out of the loop.
  lock.unlock();
  close();
}

}  // namespace kestrel::ndi
