// What the transport needs from discovery: publishing a source while a sender
// lives, and finding a source's URL again by its name when a receiver
// reconnects. Both are safe to call from any thread without a lock held.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "SourcePath.h"

namespace kestrel::ndi {

// The name a finder lists for a sender called `senderName`: "HOST (NAME)",
// NAME taken byte for byte up to its first NUL.
std::string sourceDisplayName(const char* senderName);

// Publishes one source for as long as the object lives; the destructor
// withdraws it (finders elsewhere drop it at its goodbye). A process that
// dies without running the destructor is dropped within five seconds on this
// host and within the record TTL (30 s) on the LAN. An
// entry removed from the registry meanwhile (a temp cleaner, a user) is
// published again within a second.
class SourceAdvert {
 public:
  // `groups`: comma-separated, empty means "public". `url`: opaque to
  // discovery, bounded in length. Throws std::system_error when the source
  // cannot be published (NDIlib_send_create says why on standard error),
  // std::invalid_argument for a name or groups beyond the limits.
  SourceAdvert(const std::string& displayName, const std::string& groups, const std::string& url);
  ~SourceAdvert();
  SourceAdvert(const SourceAdvert&) = delete;
  SourceAdvert& operator=(const SourceAdvert&) = delete;

 private:
  struct State;
  std::unique_ptr<State> state;
};

// A connection to a LAN source at `url` failed: the finders of this process
// ask for it again at once and drop it unless it answers within a second.
// Any thread; does not block.
void reportUnreachable(const std::string& url);

namespace discovery {
class Finder;
}

// Lookups for one receiver. While the object lives, the process's LAN
// querier keeps what it hears, so each lookup answers from that cache at
// once rather than from a querier just started. Thread-safe.
class SourceLookup {
 public:
  SourceLookup();
  ~SourceLookup();
  SourceLookup(const SourceLookup&) = delete;
  SourceLookup& operator=(const SourceLookup&) = delete;

  // The source called `displayName`, in any group, that a receiver
  // connects to: from `publisher` when that is known (and no other); else
  // the one at `url` when given and listed; else this user's own first, then
  // the first listed; with `displayName` empty, the source listed at `url`
  // (by `publisher` when known). Waits up to `timeoutMs` for one to appear;
  // on success fills `url` and `publisher` and returns true. Blocks.
  // `lanEcho`, when given, gets the LAN's answer for the same source of this
  // host (see Finder::lookup), or a path with no publisher.
  bool resolve(const std::string& displayName, uint32_t timeoutMs, std::string& url, PeerIdentity& publisher,
               SourcePath* lanEcho = nullptr);

  // The LAN's answer for the source of this host's registry at `url` from
  // `publisher`, when a receiver cannot reach it here (another network
  // namespace): waits up to `timeoutMs` for the answer. False when none came
  // (or the LAN scope is off). Blocks.
  bool resolveLanEcho(const std::string& url, const PeerIdentity& publisher, uint32_t timeoutMs,
                      SourcePath& lanEcho);

 private:
  enum class Look { found, notYet, never };
  // Asks the finder (of every group) `look` until it finds or gives up, or
  // `timeoutMs` pass, every `intervalMs`. False also when no finder can be made.
  bool lookUntil(uint32_t timeoutMs, int intervalMs, const std::function<Look(discovery::Finder&)>& look);

  std::mutex mutex;
  std::unique_ptr<discovery::Finder> finder;  // made on first use
};

}  // namespace kestrel::ndi
