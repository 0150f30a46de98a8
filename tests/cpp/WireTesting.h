// Fixtures shared by the protocol tests and the stream fuzzer: a header's
// bytes, and a byte stream in memory that MessageReader reads as it reads a
// socket.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "WireProtocol.h"

inline std::vector<uint8_t> encoded(const kestrel::ndi::MessageHeader& header) {
  std::vector<uint8_t> bytes(kestrel::ndi::WireProtocol::headerBytes);
  kestrel::ndi::WireProtocol::encode(header, bytes.data());
  return bytes;
}

// Reads from `at` on; a read past the end fails as a closed stream does.
// Timeouts do not apply: the bytes are all there or never come.
struct MemorySource {
  const uint8_t* at;
  size_t left;
  bool readExact(void* dst, size_t bytes, int, int) {
    if (bytes > left) return false;
    std::memcpy(dst, at, bytes);
    at += bytes;
    left -= bytes;
    return true;
  }
};
