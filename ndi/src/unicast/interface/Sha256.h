// SHA-256 (FIPS 180-4) and HMAC-SHA256 (RFC 2104), for signing dynamic
// updates. Small and scalar: a signer hashes a few hundred bytes a minute,
// so a library dependency would buy nothing but a wheel to keep static.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace kestrel::ndi::unicast {

class Sha256 {
 public:
  using Digest = std::array<uint8_t, 32>;
  static constexpr size_t blockBytes = 64;

  Sha256();
  void add(const uint8_t* src, size_t sizeBytes);
  Digest finish();

  static Digest of(const uint8_t* src, size_t sizeBytes);
  static Digest hmac(const std::vector<uint8_t>& key, const uint8_t* src, size_t sizeBytes);

 private:
  void block(const uint8_t* src);

  std::array<uint32_t, 8> state;
  std::array<uint8_t, blockBytes> pending{};
  size_t pendingBytes = 0;
  uint64_t totalBytes = 0;
};

// HMAC-SHA256 over pieces added one after another.
class HmacSha256 {
 public:
  explicit HmacSha256(const std::vector<uint8_t>& key);
  void add(const uint8_t* src, size_t sizeBytes) { inner.add(src, sizeBytes); }
  Sha256::Digest finish();

 private:
  std::array<uint8_t, Sha256::blockBytes> outerPad{};
  Sha256 inner;
};

}  // namespace kestrel::ndi::unicast
