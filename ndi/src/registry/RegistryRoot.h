// What this process knows of the shared registry root: the names in it that
// look like a user's directory ("kestrel-ndi-<uid>", plain or suffixed) and
// are owned by that uid. One per root path and process, shared by every
// finder, so a root that holds many names costs one reading, not one per
// finder. The root is read again only after it changed (its mtime), and then
// at most sweepBudget names per call, so no call costs more however many
// names others plant there; the root is open only within a call. Thread-safe.
#pragma once

#include <dirent.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace kestrel::ndi::discovery {

class RegistryRoot {
 public:
  // Names read from the root per call of directories().
  static constexpr size_t sweepBudget = 4096;
  // Directories kept for one uid (a user needs one; a race may make two),
  // and in all: bounds memory against a root full of users.
  static constexpr size_t maxPerUser = 4;
  static constexpr size_t maxDirectories = 4096;

  struct Directory {
    std::string name;
    uid_t owner = 0;
  };

  // The root at `path` for this process; lives to the end of the process.
  static std::shared_ptr<RegistryRoot> shared(const std::string& path);

  explicit RegistryRoot(std::string path);
  ~RegistryRoot();
  RegistryRoot(const RegistryRoot&) = delete;
  RegistryRoot& operator=(const RegistryRoot&) = delete;

  // Goes on reading the root if it changed, within the budget, and returns
  // the directories known now (ordered by owner, then name). A directory
  // that went away may stay listed until a reading completes: whoever opens
  // one checks it again. Never throws. Blocks briefly.
  std::vector<Directory> directories();

  const std::string& path() const { return rootPath; }
  // Names read from the root so far, and readings completed: for tests.
  uint64_t namesRead();
  uint64_t sweepsDone();

 private:
  struct Stamp {
    dev_t dev = 0;
    ino_t inode = 0;
    timespec mtime{};
    bool operator==(const Stamp& other) const;
  };

  bool sweepDue();  // needs `mutex`
  void advance();   // needs `mutex`
  void add(std::vector<Directory>& into, const Directory& dir) const;

  const std::string rootPath;
  std::mutex mutex;
  std::vector<Directory> known;  // as of the last completed reading, plus what the current one found
  std::vector<Directory> found;  // by the current reading
  bool sweeping = false;         // a reading is under way
  long resumeAt = 0;             // where it goes on (telldir); the directory is closed meanwhile
  Stamp swept;                   // the root as the last reading began
  bool everSwept = false;
  bool again = false;  // the last reading began within a tick of a change
  uint64_t readCount = 0;
  uint64_t doneCount = 0;
};

}  // namespace kestrel::ndi::discovery
