// What the transport needs from discovery: publishing a source while a sender
// lives, and finding a source's URL again by its name when a receiver
// reconnects. Both are safe to call from any thread without a lock held.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace kestrel::ndi {

// The name a finder lists for a sender called `senderName`: "HOST (NAME)",
// NAME taken byte for byte up to its first NUL.
std::string sourceDisplayName(const char* senderName);

// Publishes one source for as long as the object lives; the destructor
// withdraws it (finders elsewhere drop it within two seconds). A process that
// dies without running the destructor is dropped within five seconds.
class SourceAdvert {
 public:
  // `groups`: comma-separated, empty means "public". `url`: opaque to
  // discovery, bounded in length. Throws std::system_error when the source
  // cannot be published.
  SourceAdvert(const std::string& displayName, const std::string& groups, const std::string& url);
  ~SourceAdvert();
  SourceAdvert(const SourceAdvert&) = delete;
  SourceAdvert& operator=(const SourceAdvert&) = delete;

 private:
  struct State;
  std::unique_ptr<State> state;
};

// URL of the first visible source called `displayName`, in any group, waiting
// up to `timeoutMs` for it to appear. Empty when there is none. Blocks.
std::string resolveSourceUrl(const std::string& displayName, uint32_t timeoutMs);

}  // namespace kestrel::ndi
