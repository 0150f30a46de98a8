// Copies of this build's programs, with the libndi.so.4 this process has
// loaded, in a folder of /tmp that every user can enter: a child run as
// another user cannot reach the build tree when a folder above it is closed
// to others (a checkout under /root, mode 0700).
#pragma once

#include <link.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <system_error>

class ProgramCopies {
 public:
  // The one set of copies of this process, removed when it ends.
  static ProgramCopies& shared() {
    static ProgramCopies copies;
    return copies;
  }

  // The copy of `program`, made on first use; `program` itself if no copy
  // can be made (the child's exec then says why it cannot run it).
  std::string of(const std::string& program) {
    if (folder_.empty()) return program;
    auto found = copies_.find(program);
    if (found != copies_.end()) return found->second;
    const std::filesystem::path copy = folder_ / std::filesystem::path(program).filename();
    std::error_code failed;
    std::filesystem::copy_file(program, copy, std::filesystem::copy_options::overwrite_existing, failed);
    if (failed) return program;
    ::chmod(copy.c_str(), 0755);
    return copies_[program] = copy.string();
  }

  // The folder holding the copies and libndi.so.4, for LD_LIBRARY_PATH ("" if none).
  std::string folder() const { return folder_.string(); }

  ~ProgramCopies() {
    std::error_code ignored;
    if (!folder_.empty()) std::filesystem::remove_all(folder_, ignored);
  }

  ProgramCopies(const ProgramCopies&) = delete;
  ProgramCopies& operator=(const ProgramCopies&) = delete;

 private:
  ProgramCopies() {
    const std::string library = loaded("/libndi.so.4");
    char name[] = "/tmp/kestrel-programs-XXXXXX";
    if (library.empty() || ::mkdtemp(name) == nullptr) return;
    std::error_code failed;
    std::filesystem::copy_file(library, std::filesystem::path(name) / "libndi.so.4", failed);
    if (failed || ::chmod(name, 0755) != 0) {
      std::filesystem::remove_all(name, failed);
      return;
    }
    folder_ = name;
  }

  // The path of the loaded object whose name ends in `suffix` ("" if none).
  static std::string loaded(const std::string& suffix) {
    struct Search {
      const std::string& suffix;
      std::string path;
    } search{suffix, {}};
    ::dl_iterate_phdr(
        [](dl_phdr_info* info, size_t, void* data) {
          auto* s = static_cast<Search*>(data);
          const std::string name = info->dlpi_name != nullptr ? info->dlpi_name : "";
          if (name.size() < s->suffix.size() ||
              name.compare(name.size() - s->suffix.size(), s->suffix.size(), s->suffix) != 0)
            return 0;
          s->path = name;
          return 1;
        },
        &search);
    return search.path;
  }

  std::filesystem::path folder_;
  std::map<std::string, std::string> copies_;
};
