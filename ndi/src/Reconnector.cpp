#include "Reconnector.h"

#include <algorithm>

#include "Discovery.h"
#include "ReceiveQueue.h"
#include "SocketStream.h"
#include "SourceUrl.h"

namespace kestrel::ndi {

namespace {
constexpr uint32_t resolveTimeoutMs = 250;
constexpr uint32_t connectTimeoutMs = 1000;
constexpr int firstDelayMs = 20;
constexpr int longestDelayMs = 500;
}  // namespace

bool Reconnector::connectOnce(const std::string& url, ReceiveQueue& queue, const Session& session) {
  const SourceUrl parsed = SourceUrl::parse(url);
  if (sameHostPath && !parsed.local.empty()) {
    try {
      SocketStream stream = SocketStream::connectLocal(parsed.local);
      sameHostPath = session(stream, Path::local);
      return true;
    } catch (...) {
      // Not on this host (or not in its network namespace): TCP then.
    }
  }
  for (const sockaddr_in& peer : parsed.tcp) {
    if (queue.stopped()) break;
    try {
      SocketStream stream = SocketStream::connect(peer, connectTimeoutMs);
      session(stream, Path::tcp);
      return true;
    } catch (...) {
      // Refused, unreachable or out of memory: try the next address, then again later.
    }
  }
  return false;
}

void Reconnector::run(ReceiveQueue& queue, const Session& session) {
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
    if (connectOnce(url, queue, session)) delayMs = firstDelayMs;
    if (queue.pause(delayMs)) break;
    delayMs = std::min(delayMs * 2, longestDelayMs);
  }
}

}  // namespace kestrel::ndi
