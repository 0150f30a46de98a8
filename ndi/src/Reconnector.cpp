#include "Reconnector.h"

#include <algorithm>

#include "Discovery.h"
#include "ReceiveQueue.h"
#include "SourceUrl.h"
#include "TcpStream.h"

namespace kestrel::ndi {

namespace {
constexpr uint32_t resolveTimeoutMs = 250;
constexpr uint32_t connectTimeoutMs = 1000;
constexpr int firstDelayMs = 20;
constexpr int longestDelayMs = 500;
}  // namespace

void Reconnector::run(ReceiveQueue& queue, const std::function<void(TcpStream&)>& session) {
  std::string url = sourceUrl;
  bool first = true;
  int delayMs = firstDelayMs;
  while (!queue.stopped()) {
    // The URL given is tried first; after that the name is looked up again.
    if ((!first || url.empty()) && !sourceName.empty()) {
      try {
        std::string found = resolveSourceUrl(sourceName, resolveTimeoutMs);
        if (!found.empty()) url = found;
      } catch (...) {
      }
    }
    first = false;
    bool hadSession = false;
    for (const sockaddr_in& peer : SourceUrl::parse(url)) {
      if (queue.stopped()) break;
      try {
        TcpStream stream = TcpStream::connect(peer, connectTimeoutMs);
        session(stream);
        hadSession = true;
        break;
      } catch (...) {
        // Refused, unreachable or out of memory: try the next address, then again later.
      }
    }
    if (hadSession) delayMs = firstDelayMs;
    if (queue.pause(delayMs)) break;
    delayMs = std::min(delayMs * 2, longestDelayMs);
  }
}

}  // namespace kestrel::ndi
