#include "SourceFollower.h"

#include <memory>

#include "Discovery.h"
#include "MessageReader.h"
#include "ReceiveQueue.h"
#include "ReceiverUplink.h"
#include "Reconnector.h"
#include "SocketStream.h"
#include "SourceUrl.h"
#include "ThreadStart.h"

namespace kestrel::ndi {

namespace {
constexpr uint32_t probeTimeoutMs = 200;

// A connection to the source at `url` whose listener is `publisher`'s, as
// every connection of a receiver: anyone may listen on a port its sender freed.
std::unique_ptr<SocketStream> connectToPublisher(const std::string& url, const PeerIdentity& publisher,
                                                 uint32_t timeoutMs) {
  for (const sockaddr_in& peer : SourceUrl::parse(url).tcp) {
    if (!Reconnector::mayLeadTo(peer, publisher)) continue;
    try {
      auto stream = std::make_unique<SocketStream>(SocketStream::connect(peer, timeoutMs));
      if (Reconnector::isPublisher(stream->connectedPeer(), publisher)) return stream;
    } catch (...) {
      // Refused or unreachable: the next address.
    }
  }
  return nullptr;
}
}  // namespace

SourceFollower::SourceFollower(ReceiveQueue& q, std::function<void()> leaveIn, const TransportTimings& t)
    : queue(q), leave(std::move(leaveIn)), timings(t) {}

SourceFollower::~SourceFollower() { stop(); }

void SourceFollower::start(Reconnector& reconnector) {
  std::lock_guard<std::mutex> lock(mutex);
  if (thread.joinable() || stopping) return;
  // No thread: the receiver still works, it only stays where it is.
  thread = startThreadOrDoWithout("source follower", "the receiver follows no failover or route",
                                  [this, &reconnector] { run(reconnector); });
}

void SourceFollower::stop() {
  std::thread ending;
  {
    std::lock_guard<std::mutex> lock(mutex);
    stopping = true;
    if (watching) watching->shutdown();
    ending = std::move(thread);
  }
  if (ending.joinable()) ending.join();
  std::lock_guard<std::mutex> lock(mutex);
  stopping = false;
}

// Both look the source up by its publisher, which the Reconnector fixed: an
// impostor listed under the name is neither back nor the router.
bool SourceFollower::sourceIsBack(Reconnector& reconnector) {
  std::string url;
  PeerIdentity by = reconnector.publisher();
  if (!reconnector.lookup().resolve(reconnector.source(), 0, url, by)) return false;
  return connectToPublisher(url, by, probeTimeoutMs) != nullptr;
}

void SourceFollower::watchRouter(Reconnector& reconnector) {
  std::string url;
  PeerIdentity by = reconnector.publisher();
  if (!reconnector.lookup().resolve(reconnector.source(), Reconnector::resolveTimeoutMs, url, by)) return;
  const std::unique_ptr<SocketStream> connected = connectToPublisher(url, by, probeTimeoutMs);
  if (!connected) return;
  SocketStream& stream = *connected;
  {
    std::lock_guard<std::mutex> lock(mutex);
    if (stopping) return;
    watching = &stream;
  }
  ReceiverUplink hello("route watch", NDIlib_recv_bandwidth_metadata_only);
  FramePool pool(4);
  MessageReader reader(pool, messageBit(MessageType::route) | messageBit(MessageType::keepalive) |
                                 messageBit(MessageType::metadata) | messageBit(MessageType::failover));
  ReceivedMessage message;
  if (hello.open(stream) != 0) {
    while (reader.read(stream, timings.idleTimeoutMs, timings.stallTimeoutMs, message) ==
           MessageReader::Result::message) {
      if (message.header.type != MessageType::route) continue;
      const std::string name =
          message.payload
              ? std::string(reinterpret_cast<const char*>(message.payload->data()), message.header.textBytes)
              : std::string();
      if (reconnector.setRoute(name)) leave();
      if (name.empty()) break;  // the connection thread is at the router again
    }
  }
  hello.close();
  std::lock_guard<std::mutex> lock(mutex);
  watching = nullptr;
}

void SourceFollower::run(Reconnector& reconnector) {
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      if (stopping) return;
    }
    if (!reconnector.route().empty()) {
      watchRouter(reconnector);
    } else if (reconnector.onFailover() && sourceIsBack(reconnector)) {
      leave();
    }
    if (queue.pause(pollMs)) return;
  }
}

}  // namespace kestrel::ndi
