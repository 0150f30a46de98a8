// Keeps a receiver connected to its source: tries the URL it was given, then
// the URL that discovery lists for the source's name (a restarted sender
// listens on another port), each address in turn, pausing longer after
// every round that delivered no frame. The source is the name from one
// publisher: the first lookup that finds it fixes who, and later lookups
// take no other user's source of the same name.
//
// Thread rule: run() blocks on the calling thread until `queue` is stopped.
#pragma once

#include <functional>
#include <string>

namespace kestrel::ndi {

class ReceiveQueue;
class TcpStream;

class Reconnector {
 public:
  Reconnector(std::string sourceName, std::string sourceUrl)
      : sourceName(std::move(sourceName)), sourceUrl(std::move(sourceUrl)) {}

  // Calls `session` with every stream it connects, on this thread; the
  // session returns when the connection has ended, true when it delivered
  // at least one frame. Pauses wait on `queue`, whose stop() ends the loop.
  void run(ReceiveQueue& queue, const std::function<bool(TcpStream&)>& session);

 private:
  const std::string sourceName;
  const std::string sourceUrl;
};

}  // namespace kestrel::ndi
