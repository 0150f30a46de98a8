// Feeds arbitrary bytes to the multicast DNS parser, as any host on the link
// may. What it accepts must encode, and the encoding must read back to a
// message that encodes to the same bytes: compression and the optional
// spellings (padding, empty TXT) settle after one round.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "DnsMessage.h"

using kestrel::ndi::discovery::DnsMessage;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  DnsMessage message;
  if (!DnsMessage::parse(data, size, message)) return 0;
  std::vector<uint8_t> once, twice;
  if (!message.encode(once)) std::abort();
  DnsMessage again;
  if (!DnsMessage::parse(once.data(), once.size(), again) || !again.encode(twice) || once != twice)
    std::abort();
  return 0;
}
