/*
 * Keeps a map of the source entries in one registry directory and tells live ones from dead by
 * probing file locks. scan() lists the names, forgets those that are gone, loads the new ones and
 * then probes each valid entry, so a record is parsed once and later scans only test the
 * descriptor kept with it. Files are unlinked only in a directory of our own, which is also opened
 * anew when it left its place.
 */
#include "RegistryScanner.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <set>

#include "RegistryEntry.h"

namespace kestrel::ndi::discovery {

namespace {

constexpr time_t staleTempSeconds = 30;

// Accepts 32 lowercase hex digits plus ".src", 36 characters in all. The length is tested first so
// that name + 32 stays inside the string.
bool isEntryName(const char* name) {
  size_t n = std::strlen(name);
  if (n != 36 || std::strcmp(name + 32, ".src") != 0) return false;
  for (size_t i = 0; i < 32; ++i)
    if (!((name[i] >= '0' && name[i] <= '9') || (name[i] >= 'a' && name[i] <= 'f'))) return false;
  return true;
}

bool isTempName(const char* name) {
  size_t n = std::strlen(name);
  return n == 37 && name[0] == '.' && std::strcmp(name + 33, ".tmp") == 0;
}

}  // namespace

RegistryScanner::RegistryScanner(std::shared_ptr<RegistryDirectory> directory) : dir(std::move(directory)) {}

// Probes with a shared lock, which conflicts with a publisher's exclusive one but not with other
// scanners probing at the same moment. EWOULDBLOCK therefore means alive; a lock that is granted
// means no publisher, and is dropped at once.
bool RegistryScanner::publisherAlive(int fd) const {
  int rc;
  do rc = ::flock(fd, LOCK_SH | LOCK_NB);
  while (rc != 0 && errno == EINTR);
  if (rc != 0) return errno == EWOULDBLOCK;
  ::flock(fd, LOCK_UN);
  return false;
}

void RegistryScanner::removeStale(const std::string& name, ino_t inode) const {
  // Only the file we judged: a new entry could not reuse its random name, but
  // checking the inode keeps the unlink honest all the same.
  struct stat st {};
  if (::fstatat(dir->fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && st.st_ino == inode)
    ::unlinkat(dir->fd(), name.c_str(), 0);
}

void RegistryScanner::load(const std::string& name, Entry& entry) const {
  // O_NONBLOCK keeps the open from hanging on a FIFO that bears an entry's name; the S_ISREG test
  // below then turns it away.
  OwnedFd fd(::openat(dir->fd(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (!fd) return;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return;
  entry.inode = st.st_ino;
  if (!S_ISREG(st.st_mode) || st.st_uid != dir->owner() ||
      st.st_size > static_cast<off_t>(DiscoveryMessage::maxEntryBytes))
    return;
  uint8_t buffer[DiscoveryMessage::maxEntryBytes + 1];
  ssize_t n;
  do n = ::pread(fd.get(), buffer, sizeof buffer, 0);
  while (n < 0 && errno == EINTR);
  DiscoveryMessage message;
  if (n <= 0 || !DiscoveryMessage::parse(buffer, static_cast<size_t>(n), message) ||
      message.kind != DiscoveryMessage::Kind::entry ||
      RegistryEntry::fileName(message.records[0].id) != name) {
    // A locked file we cannot read may come from a newer version: leave it.
    if (dir->mine() && !publisherAlive(fd.get())) removeStale(name, st.st_ino);
    return;
  }
  entry.record = std::move(message.records[0]);
  entry.fd = std::move(fd);
  entry.valid = true;
}

size_t RegistryScanner::scan(size_t limit) {
  limit = std::min(limit, maxEntries);
  if (!dir->stillInPlace()) {
    entries.clear();
    if (!dir->mine()) return 0;
    try {
      dir = std::make_shared<RegistryDirectory>(dir->path());
    } catch (const std::exception&) {
      return 0;
    }
  }
  // closedir() closes the descriptor given to fdopendir(), so it gets a duplicate. The two share
  // one read offset, hence the rewind before reading.
  int dupFd = ::fcntl(dir->fd(), F_DUPFD_CLOEXEC, 0);
  if (dupFd < 0) return entries.size();
  DIR* stream = ::fdopendir(dupFd);
  if (stream == nullptr) {
    ::close(dupFd);
    return entries.size();
  }
  ::rewinddir(stream);
  std::set<std::string> seen;
  const time_t now = std::time(nullptr);
  while (dirent* d = ::readdir(stream)) {
    if (isEntryName(d->d_name)) {
      if (seen.size() < limit) seen.insert(d->d_name);
    } else if (dir->mine() && isTempName(d->d_name)) {
      // Left behind by a publisher killed between create and rename.
      struct stat st {};
      // A younger temp file may belong to a publisher still about to rename it: one modified at
      // second 1000 is first considered at 1031.
      if (::fstatat(dir->fd(), d->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
          now - st.st_mtime > staleTempSeconds) {
        OwnedFd fd(::openat(dir->fd(), d->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        if (fd && !publisherAlive(fd.get())) removeStale(d->d_name, st.st_ino);
      }
    }
  }
  ::closedir(stream);

  for (auto it = entries.begin(); it != entries.end();)
    it = seen.count(it->first) ? std::next(it) : entries.erase(it);
  for (const std::string& name : seen) {
    auto it = entries.find(name);
    // Only a new name is loaded. If load() fails, the invalid entry stays in the map, so the file
    // is not read again while its name is listed.
    if (it == entries.end()) {
      it = entries.emplace(name, Entry{}).first;
      load(name, it->second);
    }
    Entry& entry = it->second;
    if (entry.valid && !publisherAlive(entry.fd.get())) {
      if (dir->mine()) {
        removeStale(name, entry.inode);
        entries.erase(it);
      } else {
        // Kept, as dead, until its owner removes it: not read again each scan.
        entry.valid = false;
        entry.fd.reset();
      }
    }
  }
  return entries.size();
}

}  // namespace kestrel::ndi::discovery
