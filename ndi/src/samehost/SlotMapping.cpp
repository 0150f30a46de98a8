#include "SlotMapping.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <system_error>

namespace kestrel::ndi {

SlotMapping::SlotMapping(OwnedFd descriptor, size_t bytes) : size(bytes) {
  if (!descriptor) throw std::runtime_error("slot buffer without a descriptor");
  const int flags = ::fcntl(descriptor.get(), F_GETFL);
  if (flags < 0 || (flags & O_ACCMODE) != O_RDONLY)
    throw std::runtime_error("slot descriptor is not read-only");
  const int seals = ::fcntl(descriptor.get(), F_GET_SEALS);
  const int needed = F_SEAL_SHRINK | F_SEAL_FUTURE_WRITE | F_SEAL_SEAL;
  if (seals < 0 || (seals & needed) != needed) throw std::runtime_error("slot memory is not sealed");
  struct stat about {};
  if (::fstat(descriptor.get(), &about) != 0 || !S_ISREG(about.st_mode) || uint64_t(about.st_size) < bytes)
    throw std::runtime_error("slot memory is shorter than announced");
  // A sender makes every page of a slot before it passes it on; a file with
  // holes would make the pages this receiver reads at its own cost.
  if (uint64_t(about.st_blocks) * 512 < bytes) throw std::runtime_error("slot memory is not all there");
  const size_t page = size_t(::sysconf(_SC_PAGESIZE));
  reserved = (bytes + page - 1) / page * page + page;
  // Anonymous read-only memory reads as zeros; the slot is mapped over its start.
  void* area = ::mmap(nullptr, reserved, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (area == MAP_FAILED)
    throw std::system_error(errno, std::generic_category(), "cannot reserve a slot's mapping");
  // Pages come in as frames are read, not at once: a sender's slots map here
  // only as far as its frames are read.
  void* mapped = ::mmap(area, bytes, PROT_READ, MAP_SHARED | MAP_FIXED, descriptor.get(), 0);
  if (mapped == MAP_FAILED) {
    const int error = errno;
    ::munmap(area, reserved);
    throw std::system_error(error, std::generic_category(), "cannot map a slot");
  }
  base = static_cast<const uint8_t*>(mapped);
}

SlotMapping::~SlotMapping() { ::munmap(const_cast<uint8_t*>(base), reserved); }

}  // namespace kestrel::ndi
