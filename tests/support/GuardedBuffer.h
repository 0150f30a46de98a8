// GuardedBuffer: test memory between two inaccessible pages, so a row that
// reads or writes past its bytes faults, and a canary in the slack shows a
// stray write that does not. For the pixel and codec tests.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <random>
#include <system_error>
#include <vector>

inline const size_t pageBytes = static_cast<size_t>(sysconf(_SC_PAGESIZE));

// `bytes` of read-write memory with an inaccessible page on each side. By
// default the bytes end exactly at the upper guard; with a start offset they
// begin that many bytes after the lower guard. The slack around them is
// filled with a canary so stray writes that do not fault still show.
class GuardedBuffer {
 public:
  static constexpr size_t atEnd = ~size_t{0};
  static constexpr uint8_t canary = 0xA5;

  explicit GuardedBuffer(size_t bytes, size_t startOffset = atEnd) : bytes_(bytes) {
    const size_t innerBytes =
        (bytes + (startOffset == atEnd ? 0 : startOffset) + pageBytes - 1) / pageBytes * pageBytes;
    mappedBytes_ = innerBytes + 2 * pageBytes;
    void* mapped = mmap(nullptr, mappedBytes_, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED) {
      throw std::system_error(errno, std::generic_category(), "cannot map a guarded test buffer");
    }
    base_ = static_cast<uint8_t*>(mapped);
    inner_ = base_ + pageBytes;
    if (innerBytes > 0 && mprotect(inner_, innerBytes, PROT_READ | PROT_WRITE) != 0) {
      const int error = errno;
      munmap(base_, mappedBytes_);
      throw std::system_error(error, std::generic_category(), "cannot unprotect a guarded test buffer");
    }
    innerBytes_ = innerBytes;
    std::memset(inner_, canary, innerBytes_);
    data_ = startOffset == atEnd ? inner_ + innerBytes - bytes : inner_ + startOffset;
  }
  ~GuardedBuffer() { munmap(base_, mappedBytes_); }
  GuardedBuffer(const GuardedBuffer&) = delete;
  GuardedBuffer& operator=(const GuardedBuffer&) = delete;

  uint8_t* data() { return data_; }
  size_t size() const { return bytes_; }
  std::vector<uint8_t> contents() const { return std::vector<uint8_t>(data_, data_ + bytes_); }

  // True when every byte outside [data, data + size) still holds the canary.
  bool slackIntact() const {
    for (const uint8_t* p = inner_; p < inner_ + innerBytes_; ++p) {
      if ((p < data_ || p >= data_ + bytes_) && *p != canary) {
        return false;
      }
    }
    return true;
  }

  void fillRandom(uint32_t seed) {
    std::mt19937 random(seed);
    for (size_t i = 0; i < bytes_; ++i) {
      data_[i] = static_cast<uint8_t>(random());
    }
  }

 private:
  size_t bytes_;
  size_t mappedBytes_ = 0;
  size_t innerBytes_ = 0;
  uint8_t* base_ = nullptr;
  uint8_t* inner_ = nullptr;
  uint8_t* data_ = nullptr;
};
