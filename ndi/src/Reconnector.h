// Keeps a receiver connected to its source: tries the URL it was given, then
// the URL that discovery lists for the source's name (a restarted sender
// listens on another port), each address in turn, pausing longer after
// every round that reached no sender.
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
  // session returns when the connection has ended. Pauses wait on `queue`,
  // whose stop() ends the loop.
  void run(ReceiveQueue& queue, const std::function<void(TcpStream&)>& session);

 private:
  const std::string sourceName;
  const std::string sourceUrl;
};

}  // namespace kestrel::ndi
