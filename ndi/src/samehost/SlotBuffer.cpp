#include "SlotBuffer.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <system_error>

#ifndef MFD_NOEXEC_SEAL
#define MFD_NOEXEC_SEAL 0x0008U  // Linux 6.3; older headers lack it
#endif

namespace kestrel::ndi {

namespace {

[[noreturn]] void fail(const char* what) { throw std::system_error(errno, std::generic_category(), what); }

OwnedFd memoryFile() {
  unsigned flags = MFD_CLOEXEC | MFD_ALLOW_SEALING;
  // Never executable; kernels before 6.3 refuse the flag, and their files are not either.
  const int fd = ::memfd_create("kestrel-slot", flags | MFD_NOEXEC_SEAL);
  if (fd >= 0 || errno != EINVAL) return OwnedFd(fd);
  return OwnedFd(::memfd_create("kestrel-slot", flags));
}

}  // namespace

SlotBuffer::SlotBuffer(size_t bytes) : size(bytes) {
  OwnedFd file = memoryFile();
  if (!file) fail("cannot create a slot's memory file");
  if (::ftruncate(file.get(), off_t(bytes)) != 0) fail("cannot size a slot's memory file");
  // Every page made by the file itself, as grow() does: a mapping's
  // MAP_POPULATE is only a hint (qemu-user drops it), and a receiver maps only
  // whole memory.
  if (::fallocate(file.get(), 0, 0, off_t(bytes)) != 0) fail("cannot make a slot's memory");
  void* mapped = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, file.get(), 0);
  if (mapped == MAP_FAILED) fail("cannot map a slot's memory file");
  base = static_cast<uint8_t*>(mapped);
  // The mapping above stays writable; after this no one can make another.
  const int seals = F_SEAL_SHRINK | F_SEAL_FUTURE_WRITE | F_SEAL_SEAL;
  const std::string self = "/proc/self/fd/" + std::to_string(file.get());
  if (::fcntl(file.get(), F_ADD_SEALS, seals) != 0 ||
      !(readOnly = OwnedFd(::open(self.c_str(), O_RDONLY | O_CLOEXEC)))) {
    const int error = errno;
    ::munmap(base, size);
    throw std::system_error(error, std::generic_category(), "cannot seal a slot's memory file read-only");
  }
}

SlotBuffer::~SlotBuffer() { ::munmap(base, size); }

OwnedFd SlotBuffer::openReadOnly() const noexcept {
  char self[40];
  std::snprintf(self, sizeof self, "/proc/self/fd/%d", readOnly.get());
  return OwnedFd(::open(self, O_RDONLY | O_CLOEXEC));
}

bool SlotBuffer::soleHolder(int probe) noexcept {
  // A write lease is granted only while no other description of the file is
  // open, a mapping's included; taken back at once.
  if (::fcntl(probe, F_SETLEASE, F_WRLCK) != 0) return false;
  ::fcntl(probe, F_SETLEASE, F_UNLCK);
  return true;
}

bool SlotBuffer::grow(size_t bytes) noexcept {
  if (bytes <= size) return true;
  // Opened for writing only for this: a slot keeps one descriptor. The seals
  // let a writable descriptor resize, never write.
  char self[40];
  std::snprintf(self, sizeof self, "/proc/self/fd/%d", readOnly.get());
  const OwnedFd file(::open(self, O_RDWR | O_CLOEXEC));
  if (!file) return false;
  struct stat about {};
  if (::fstat(file.get(), &about) != 0) return false;
  // Someone holding the file may have made it longer already; it never shrinks.
  if (uint64_t(about.st_size) < bytes && ::ftruncate(file.get(), off_t(bytes)) != 0) return false;
  // Every page made now, as at creation: a receiver maps only whole memory.
  if (::fallocate(file.get(), 0, 0, off_t(bytes)) != 0) return false;
  // The writable mapping cannot be made anew once sealed; it is stretched.
  void* moved = ::mremap(base, size, bytes, MREMAP_MAYMOVE);
  if (moved == MAP_FAILED) return false;
  base = static_cast<uint8_t*>(moved);
  size = bytes;
  return true;
}

std::unique_ptr<SlotBuffer> SlotBuffer::tryCreate(size_t bytes) noexcept {
  try {
    return std::make_unique<SlotBuffer>(bytes);
  } catch (...) {
    return nullptr;  // out of memory or of descriptors: the documented null
  }
}

}  // namespace kestrel::ndi
