// Feeds arbitrary bytes to the discovery parser (registry entry files and
// LAN datagrams share it). Whatever it accepts must encode back to exactly
// the same bytes: the format has one spelling, so a parser that lets
// anything else through is wrong.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "DiscoveryMessage.h"

using kestrel::ndi::discovery::DiscoveryMessage;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  DiscoveryMessage message;
  if (!DiscoveryMessage::parse(data, size, message)) return 0;
  std::vector<uint8_t> again;
  if (!message.encode(again) || again.size() != size || std::memcmp(again.data(), data, size) != 0)
    std::abort();
  return 0;
}
