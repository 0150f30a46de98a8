/*
 * Collects the registry entries of this user and, unless a single directory is configured, of the
 * other users on this host. scan() reads the user's own directory first and passes what remains of
 * the entry limit to scanRoot(). That function keeps one scanner per uid between scans, opens
 * directories that are new or were replaced, and drops those no longer found.
 */
#include "HostScanner.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <set>

#include "OwnedFd.h"

namespace kestrel::ndi::discovery {

namespace {

constexpr char prefix[] = "kestrel-ndi-";
constexpr size_t prefixLength = sizeof prefix - 1;
constexpr size_t maxUidDigits = 10;  // 4294967295

}  // namespace

bool HostScanner::parseName(const char* name, uid_t& uid) {
  if (std::strncmp(name, prefix, prefixLength) != 0) return false;
  const char* digits = name + prefixLength;
  size_t n = std::strlen(digits);
  // A uid has just one accepted spelling: "0" passes, "007" does not.
  if (n == 0 || n > maxUidDigits || (digits[0] == '0' && n > 1)) return false;
  uint64_t value = 0;
  for (size_t i = 0; i < n; ++i) {
    if (digits[i] < '0' || digits[i] > '9') return false;
    // Ten digits give at most 9999999999, which fits 64 bits, so the range test below sees the
    // true value.
    value = value * 10 + static_cast<uint64_t>(digits[i] - '0');
  }
  // (uid_t)-1 is no user: chown and setuid read it as "leave unchanged".
  if (value >= static_cast<uid_t>(-1)) return false;
  uid = static_cast<uid_t>(value);
  return true;
}

HostScanner::HostScanner()
    : own(RegistryDirectory::shared()),
      othersToo(!RegistryDirectory::singleDirectory()),
      rootPath(RegistryDirectory::rootPath()) {}

void HostScanner::scan() {
  size_t used = own.scan();
  // The min() keeps the unsigned subtraction from wrapping if more entries than the limit were
  // used.
  if (othersToo) scanRoot(RegistryScanner::maxEntries - std::min(used, RegistryScanner::maxEntries));
}

void HostScanner::scanRoot(size_t budget) {
  OwnedFd rootFd(::open(rootPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // The stream owns its own copy; rootFd stays for openat.
  int listFd = rootFd ? ::fcntl(rootFd.get(), F_DUPFD_CLOEXEC, 0) : -1;
  DIR* stream = listFd >= 0 ? ::fdopendir(listFd) : nullptr;
  if (stream == nullptr) {
    // fdopendir() takes the descriptor over only when it succeeds.
    if (listFd >= 0) ::close(listFd);
    others.clear();
    return;
  }
  std::set<uid_t> present;
  const uid_t self = ::geteuid();
  while (dirent* d = ::readdir(stream)) {
    uid_t uid;
    if (!parseName(d->d_name, uid) || uid == self) continue;
    auto it = others.find(uid);
    if (it != others.end() && !it->second.directory().stillInPlace()) {
      others.erase(it);
      it = others.end();
    }
    if (it == others.end()) {
      // Only directories that pass count against the bound, so names planted
      // by others cannot crowd out real ones.
      if (others.size() >= maxDirectories) continue;
      auto dir = RegistryDirectory::openOther(rootFd.get(), rootPath, d->d_name, uid);
      if (!dir) continue;
      it = others.emplace(uid, RegistryScanner(std::move(dir))).first;
    }
    present.insert(uid);
  }
  ::closedir(stream);
  for (auto it = others.begin(); it != others.end();) {
    if (!present.count(it->first)) {
      it = others.erase(it);
      continue;
    }
    // Relies on scan() returning no more than the budget it was given. The map is ordered, so
    // lower uids are served first.
    budget -= it->second.scan(budget);
    ++it;
  }
}

}  // namespace kestrel::ndi::discovery
