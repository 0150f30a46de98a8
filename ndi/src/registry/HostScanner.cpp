#include "HostScanner.h"

#include <unistd.h>

#include <algorithm>
#include <set>

#include "RegistryDirectory.h"
#include "RegistryRoot.h"

namespace kestrel::ndi::discovery {

HostScanner::HostScanner() {
  if (RegistryDirectory::singleDirectory()) {
    single = RegistryDirectory::shared()->path();
    scanned.push_back({RegistryScanner(single, ::geteuid())});
  } else {
    root = RegistryRoot::shared(RegistryDirectory::rootPath());
  }
}

HostScanner::~HostScanner() = default;

void HostScanner::chooseDirectories() {
  const uid_t self = ::geteuid();
  const std::string rootPath = root->path();
  // This user's: the plain name, where this process publishes, and what the
  // root holds of ours. The first two are looked at directly, so that our
  // own sources show at once however long the root takes to read.
  std::vector<std::string> mine = {rootPath + "/" + RegistryDirectory::nameFor(self)};
  const std::string publishing = RegistryDirectory::sharedPath();
  if (!publishing.empty() && publishing.rfind(rootPath + "/", 0) == 0) mine.push_back(publishing);
  // Others': the first directory of each user, then the second, and so on.
  std::map<uid_t, std::vector<std::string>> others;
  for (const RegistryRoot::Directory& d : root->directories()) {
    if (d.owner == self)
      mine.push_back(rootPath + "/" + d.name);
    else
      others[d.owner].push_back(rootPath + "/" + d.name);
  }
  std::vector<std::pair<std::string, uid_t>> wanted;
  std::set<std::string> seen;
  for (const std::string& path : mine)
    if (seen.insert(path).second) wanted.emplace_back(path, self);
  size_t foreign = 0;
  for (size_t round = 0; foreign < maxDirectories; ++round) {
    bool any = false;
    for (const auto& [uid, paths] : others) {
      if (round >= paths.size() || foreign >= maxDirectories) continue;
      wanted.emplace_back(paths[round], uid);
      ++foreign;
      any = true;
    }
    if (!any) break;
  }
  // Keep the scanners (and what they learnt) of directories still wanted.
  std::vector<Scanned> next;
  next.reserve(wanted.size());
  for (const auto& [path, uid] : wanted) {
    auto it = std::find_if(scanned.begin(), scanned.end(), [&, &path = path, &uid = uid](const Scanned& s) {
      return s.scanner.path() == path && s.scanner.owner() == uid;
    });
    if (it != scanned.end())
      next.push_back(std::move(*it));
    else
      next.push_back({RegistryScanner(path, uid)});
  }
  scanned = std::move(next);
}

void HostScanner::shareOut() {
  const uid_t self = ::geteuid();
  size_t left = RegistryScanner::maxEntries;
  // This user's own first, all of them up to the bound.
  std::map<uid_t, std::vector<Scanned*>> others;
  for (Scanned& s : scanned) {
    if (s.scanner.owner() == self) {
      s.share = std::min(s.live, left);
      left -= s.share;
    } else {
      s.share = 0;
      others[s.scanner.owner()].push_back(&s);
    }
  }
  // Then the rest shared fairly: users wanting less than an equal share get
  // all they want, the others split what remains.
  std::vector<std::pair<size_t, uid_t>> wants;
  for (const auto& [uid, dirs] : others) {
    size_t sum = 0;
    for (const Scanned* s : dirs) sum += s->live;
    wants.emplace_back(sum, uid);
  }
  std::sort(wants.begin(), wants.end());
  for (size_t i = 0; i < wants.size(); ++i) {
    size_t grant = std::min(wants[i].first, left / (wants.size() - i));
    left -= grant;
    for (Scanned* s : others[wants[i].second]) {
      s->share = std::min(s->live, grant);
      grant -= s->share;
    }
  }
}

void HostScanner::scan() {
  if (root) chooseDirectories();
  for (Scanned& s : scanned) s.live = s.scanner.scan();
  shareOut();
}

}  // namespace kestrel::ndi::discovery
