#include "RegistryScanner.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "OwnedFd.h"
#include "RegistryDirectory.h"
#include "RegistryEntry.h"
#include "TimeBase.h"

namespace kestrel::ndi::discovery {

namespace {

constexpr time_t staleTempSeconds = 30;
// File times come from a coarse clock (a few ms): a change within the same
// tick as our last look leaves the time as it was. Within this much of the
// last change, the names are read again.
constexpr int64_t changeTickNs = 100'000'000;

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

bool recentlyChanged(const timespec& mtime) {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return TimeBase::nanoseconds(now) - TimeBase::nanoseconds(mtime) < changeTickNs;
}

bool publisherAlive(int fd) {
  int rc;
  do rc = ::flock(fd, LOCK_SH | LOCK_NB);
  while (rc != 0 && errno == EINTR);
  if (rc != 0) return errno == EWOULDBLOCK;
  ::flock(fd, LOCK_UN);
  return false;
}

// Out of descriptors or memory: nothing is known about the file yet.
bool transient(int err) { return err == EMFILE || err == ENFILE || err == ENOMEM || err == EINTR; }

OwnedFd openEntry(const RegistryDirectory& dir, const char* name) {
  return OwnedFd(::openat(dir.fd(), name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
}

}  // namespace

bool RegistryScanner::Stamp::operator==(const Stamp& other) const {
  return dev == other.dev && inode == other.inode && mtime.tv_sec == other.mtime.tv_sec &&
         mtime.tv_nsec == other.mtime.tv_nsec;
}

RegistryScanner::RegistryScanner(std::string path, uid_t owner) : dirPath(std::move(path)), ownerUid(owner) {}

void RegistryScanner::removeStale(const RegistryDirectory& dir, const std::string& name, ino_t inode) const {
  // Only the file we judged: a new entry could not reuse its random name, but
  // checking the inode keeps the unlink honest all the same.
  struct stat st {};
  if (::fstatat(dir.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && st.st_ino == inode)
    ::unlinkat(dir.fd(), name.c_str(), 0);
}

void RegistryScanner::readNames(const RegistryDirectory& dir) {
  int dupFd = ::fcntl(dir.fd(), F_DUPFD_CLOEXEC, 0);
  if (dupFd < 0) return;
  DIR* stream = ::fdopendir(dupFd);
  if (stream == nullptr) {
    ::close(dupFd);
    return;
  }
  std::map<std::string, Entry> next;
  const time_t now = std::time(nullptr);
  while (dirent* d = ::readdir(stream)) {
    if (isEntryName(d->d_name)) {
      if (next.size() >= maxNames) continue;
      auto it = entries.find(d->d_name);
      // Same name, same file: what we judged of it still holds.
      if (it != entries.end() && it->second.nameInode == d->d_ino) {
        next.insert(entries.extract(it));
      } else {
        Entry& e = next[d->d_name];
        e.nameInode = d->d_ino;
      }
    } else if (dir.mine() && isTempName(d->d_name)) {
      // Left behind by a publisher killed between create and rename.
      struct stat st {};
      if (::fstatat(dir.fd(), d->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
          now - st.st_mtime > staleTempSeconds) {
        OwnedFd fd = openEntry(dir, d->d_name);
        if (fd && !publisherAlive(fd.get())) removeStale(dir, d->d_name, st.st_ino);
      }
    }
  }
  ::closedir(stream);
  entries = std::move(next);
}

void RegistryScanner::load(const RegistryDirectory& dir, const std::string& name, Entry& entry) const {
  OwnedFd fd = openEntry(dir, name.c_str());
  if (!fd) {
    entry.state = transient(errno) ? State::unread : State::unreadable;
    return;
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) {
    entry.state = State::unread;
    return;
  }
  entry.inode = st.st_ino;
  entry.state = State::unreadable;
  if (!S_ISREG(st.st_mode) || st.st_uid != ownerUid ||
      st.st_size > static_cast<off_t>(DiscoveryMessage::maxEntryBytes))
    return;
  uint8_t buffer[DiscoveryMessage::maxEntryBytes + 1];
  ssize_t n;
  do n = ::pread(fd.get(), buffer, sizeof buffer, 0);
  while (n < 0 && errno == EINTR);
  DiscoveryMessage message;
  const bool alive = publisherAlive(fd.get());
  if (n <= 0 || !DiscoveryMessage::parse(buffer, static_cast<size_t>(n), message) ||
      message.kind != DiscoveryMessage::Kind::entry ||
      RegistryEntry::fileName(message.records[0].id) != name) {
    // A locked file we cannot read may come from a newer version: leave it.
    if (!alive) entry.state = State::dead;
    return;
  }
  entry.record = std::move(message.records[0]);
  entry.record.publisher = {PeerIdentity::Where::localUser, ownerUid};
  entry.record.seenNs = TimeBase::nanoseconds(st.st_ctim);
  entry.state = alive ? State::live : State::dead;
}

bool RegistryScanner::stillLive(const RegistryDirectory& dir, const std::string& name, Entry& entry) const {
  OwnedFd fd = openEntry(dir, name.c_str());
  if (!fd) {
    // Out of descriptors says nothing about the publisher: keep it this time.
    if (transient(errno)) return true;
    entry.state = State::dead;
    return false;
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return true;
  if (st.st_ino != entry.inode) {
    entry.state = State::unread;  // another file under the name: judged anew
    return false;
  }
  if (publisherAlive(fd.get())) return true;
  entry.state = State::dead;
  return false;
}

size_t RegistryScanner::scan() {
  auto dir = RegistryDirectory::openTrusted(dirPath, ownerUid);
  struct stat st {};
  if (!dir || ::fstat(dir->fd(), &st) != 0) {
    entries.clear();
    namesCurrent = false;
    return 0;
  }
  const Stamp now{st.st_dev, st.st_ino, st.st_mtim};
  if (!namesCurrent || !(now == lastRead) || recentlyChanged(st.st_mtim)) {
    readNames(*dir);
    lastRead = now;
    namesCurrent = true;
  }
  size_t live = 0;
  for (auto it = entries.begin(); it != entries.end();) {
    const std::string& name = it->first;
    Entry& entry = it->second;
    if (live >= maxEntries) {
      // Beyond the bound: not tested now, so not trusted later without a test.
      if (entry.state == State::live) entry.state = State::unread;
      ++it;
      continue;
    }
    if (entry.state == State::live) stillLive(*dir, name, entry);
    if (entry.state == State::unread) load(*dir, name, entry);
    if (entry.state == State::dead && dir->mine()) {
      removeStale(*dir, name, entry.inode);
      it = entries.erase(it);
      continue;
    }
    if (entry.state == State::live) ++live;
    ++it;
  }
  return live;
}

}  // namespace kestrel::ndi::discovery
