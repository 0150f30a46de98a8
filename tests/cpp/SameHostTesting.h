// Fixtures of the same-host path tests: what this process maps and holds,
// and the stamped frames whose every pixel carries the frame's number, so
// that a frame mixing two writes shows at the first pixel that differs.
#pragma once

#include <dirent.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

// Mappings of shared slots in this process (the same-host path in use).
inline size_t slotMappings() {
  size_t n = 0;
  if (FILE* maps = std::fopen("/proc/self/maps", "r")) {
    char line[512];
    while (std::fgets(line, sizeof line, maps))
      if (std::strstr(line, "/memfd:kestrel-slot")) ++n;
    std::fclose(maps);
  }
  return n;
}

// Descriptors of shared slots this process holds open.
inline size_t slotDescriptors() {
  size_t n = 0;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (const dirent* e = ::readdir(d)) {
      char target[256] = {};
      const std::string link = std::string("/proc/self/fd/") + e->d_name;
      if (::readlink(link.c_str(), target, sizeof target - 1) > 0 &&
          std::strstr(target, "/memfd:kestrel-slot"))
        ++n;
    }
    ::closedir(d);
  }
  return n;
}

// Entries of a directory: open descriptors (/proc/self/fd), threads
// (/proc/self/task), files (/dev/shm); with `containing`, only the names
// that contain it (other programs on the machine use /dev/shm too).
inline size_t directoryEntries(const char* directory, const char* containing = "") {
  size_t n = 0;
  if (DIR* d = ::opendir(directory)) {
    while (const dirent* e = ::readdir(d)) n += e->d_name[0] != '.' && std::strstr(e->d_name, containing);
    ::closedir(d);
  }
  return n;
}

// Every 4-byte pixel of frame `sequence` holds the number, little-endian.
inline void stampFrame(uint8_t* pixels, size_t pixelCount, uint32_t sequence) {
  for (size_t i = 0; i < pixelCount; ++i) std::memcpy(pixels + 4 * i, &sequence, 4);
}

// Whether every pixel holds `sequence`.
inline bool stampedWhole(const uint8_t* pixels, size_t pixelCount, uint32_t sequence) {
  for (size_t i = 0; i < pixelCount; ++i)
    if (std::memcmp(pixels + 4 * i, &sequence, 4) != 0) return false;
  return true;
}
