// Keeps a receiver connected to its source: tries the URL it was given, then
// the URL that discovery lists for the source's name (a restarted sender
// listens on another port), pausing longer after every round that reached
// no sender. A URL's same-host path is tried first, unless it is not
// allowed or once failed on this receiver; then each TCP address in turn.
//
// Thread rule: run() blocks on the calling thread until `queue` is stopped.
#pragma once

#include <functional>
#include <string>

#include "WireProtocol.h"

namespace kestrel::ndi {

class ReceiveQueue;
class SocketStream;

class Reconnector {
 public:
  // Returns false when the same-host path cannot serve this receiver.
  using Session = std::function<bool(SocketStream&, Path)>;

  Reconnector(std::string sourceName, std::string sourceUrl, bool sameHostPath)
      : sourceName(std::move(sourceName)), sourceUrl(std::move(sourceUrl)), sameHostPath(sameHostPath) {}

  // Calls `session` with every stream it connects, on this thread; the
  // session returns when the connection has ended. Pauses wait on `queue`,
  // whose stop() ends the loop.
  void run(ReceiveQueue& queue, const Session& session);

 private:
  bool connectOnce(const std::string& url, ReceiveQueue& queue, const Session& session);

  const std::string sourceName;
  const std::string sourceUrl;
  bool sameHostPath;
};

}  // namespace kestrel::ndi
