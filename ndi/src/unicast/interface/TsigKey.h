// A TSIG key (hmac-sha256) as `tsig-keygen` writes it, and the signature it
// puts on a request:
//
//   key "NAME" { algorithm hmac-sha256; secret "BASE64"; };
//
// The file must be readable by its owner only: a key others can read signs
// for them too.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "DnsMessage.h"

namespace kestrel::ndi::unicast {

// The DNS codes a server answers a signed request with.
namespace tsig {
constexpr uint16_t typeTsig = 250;
constexpr uint16_t classAny = 255;
constexpr uint16_t fudgeSeconds = 300;
constexpr uint16_t errorBadSig = 16, errorBadKey = 17, errorBadTime = 18;
}  // namespace tsig

struct TsigKey {
  discovery::DnsName name;
  std::vector<uint8_t> secret;

  // Throws std::invalid_argument saying what is wrong with the file at `path`
  // (unreadable, readable by others, not a key of hmac-sha256).
  static TsigKey load(const std::string& path);
  // From the text of a key file; false when it is not one.
  static bool parse(const std::string& text, TsigKey& out);

  // Appends the TSIG record (RFC 8945) signing `message`, an encoded
  // request, at `unixSeconds`.
  void sign(std::vector<uint8_t>& message, uint64_t unixSeconds) const;
};

// The error field of the TSIG record a response carries; 0 when it has none.
uint16_t tsigError(const discovery::DnsMessage& response);

}  // namespace kestrel::ndi::unicast
