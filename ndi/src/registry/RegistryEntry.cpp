#include "RegistryEntry.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <vector>

namespace kestrel::ndi::discovery {

namespace {

std::string hex(const std::array<uint8_t, 16>& id) {
  static const char digits[] = "0123456789abcdef";
  std::string s;
  for (uint8_t b : id) {
    s.push_back(digits[b >> 4]);
    s.push_back(digits[b & 15]);
  }
  return s;
}

}  // namespace

std::array<uint8_t, 16> randomId() {
  std::array<uint8_t, 16> id{};
  size_t got = 0;
  while (got < id.size()) {
    ssize_t n = ::getrandom(id.data() + got, id.size() - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "cannot read random bytes for a source id");
    }
    got += static_cast<size_t>(n);
  }
  return id;
}

std::string RegistryEntry::fileName(const std::array<uint8_t, 16>& id) { return hex(id) + ".src"; }

std::string RegistryEntry::tempName(const std::array<uint8_t, 16>& id) { return "." + hex(id) + ".tmp"; }

RegistryEntry::RegistryEntry(std::shared_ptr<RegistryDirectory> directory, const SourceRecord& record)
    : dir(std::move(directory)), name(fileName(record.id)) {
  DiscoveryMessage message;
  message.kind = DiscoveryMessage::Kind::entry;
  message.records.push_back(record);
  std::vector<uint8_t> bytes;
  if (!message.encode(bytes))
    throw std::system_error(EINVAL, std::generic_category(), "source record beyond the limits");

  const std::string temp = tempName(record.id);
  const std::string where = dir->path() + "/" + temp;
  OwnedFd fd(::openat(dir->fd(), temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!fd) throw std::system_error(errno, std::generic_category(), "cannot create registry entry " + where);
  auto fail = [&](const char* what) {
    int err = errno;
    ::unlinkat(dir->fd(), temp.c_str(), 0);
    throw std::system_error(err, std::generic_category(), what + where);
  };
  // Past the umask: finders of other users must be able to read it.
  if (::fchmod(fd.get(), 0644) != 0) fail("cannot set the mode of registry entry ");
  while (::flock(fd.get(), LOCK_EX) != 0)
    if (errno != EINTR) fail("cannot lock registry entry ");
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) fail("cannot write registry entry ");
    done += static_cast<size_t>(n);
  }
  if (::renameat(dir->fd(), temp.c_str(), dir->fd(), name.c_str()) != 0)
    fail("cannot publish registry entry ");
  lockedFd = std::move(fd);
}

bool RegistryEntry::inPlace() const {
  struct stat mine {
  }, there{};
  return dir->stillInPlace() && ::fstat(lockedFd.get(), &mine) == 0 &&
         ::fstatat(dir->fd(), name.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0 &&
         mine.st_dev == there.st_dev && mine.st_ino == there.st_ino;
}

RegistryEntry::~RegistryEntry() {
  // Unlink before the lock goes, so no finder sees the entry unlocked.
  ::unlinkat(dir->fd(), name.c_str(), 0);
}

}  // namespace kestrel::ndi::discovery
