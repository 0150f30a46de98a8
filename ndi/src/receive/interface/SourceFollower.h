// Watches, for a receiver, what its connection thread cannot while a session
// is in hand: whether the source it failed over from is back, and whether
// the router it follows names another route. Either way it ends the session
// in hand (the `leave` callback), and the Reconnector makes the next one to
// the right source. A source counts as back once discovery lists it from the
// publisher the Reconnector fixed and that publisher's listener accepts a
// connection (a sender that died stays listed a few seconds; another user
// may list the name meanwhile). The router is watched over a connection of
// its own, to the same publisher only, asking for metadata only, on which
// the router's route messages come.
//
// Its thread starts with the first hint, so a receiver of a plain sender
// has none; it follows one Reconnector until stop(), after which the next
// start() may name another (the receiver connected elsewhere).
//
// Thread rule: thread-safe; stop() and the destructor end the thread promptly.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "TransportTimings.h"

namespace kestrel::ndi {

class Reconnector;
class ReceiveQueue;
class SocketStream;

class SourceFollower {
 public:
  static constexpr int pollMs = 100;

  SourceFollower(ReceiveQueue& queue, std::function<void()> leave, const TransportTimings& timings);
  ~SourceFollower();
  SourceFollower(const SourceFollower&) = delete;
  SourceFollower& operator=(const SourceFollower&) = delete;

  // Starts the thread for `reconnector` unless it runs; a failure to start
  // leaves failover and routing changes unwatched.
  void start(Reconnector& reconnector);
  // Ends the thread and joins it.
  void stop();

 private:
  void run(Reconnector& reconnector);
  bool sourceIsBack(Reconnector& reconnector);
  // Reads the router's route messages until the route is cleared or the
  // watch connection ends.
  void watchRouter(Reconnector& reconnector);

  ReceiveQueue& queue;
  const std::function<void()> leave;
  const TransportTimings timings;
  std::mutex mutex;
  SocketStream* watching = nullptr;
  bool stopping = false;
  std::thread thread;
};

}  // namespace kestrel::ndi
