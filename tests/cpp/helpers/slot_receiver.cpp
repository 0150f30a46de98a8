// Test helper: a receiver of stamped frames in its own process, through the
// C header.
//
//   kestrel-slot-receiver URL WIDTH HEIGHT
//     Connects to the source at URL and checks every frame of kestrel-slot-
//     sender's stamps (or a sender in the test's process stamping the same
//     way): whole when every pixel holds its timecode. After the first frame
//     prints "mapped N" (shared slots it maps) and then tries to write to
//     every slot it maps, printing "read-only" when every way is refused,
//     else "writable WHAT". Prints "frames N torn T" after every 25 frames,
//     and once more when its input closes, then exits.
#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "NDIlib.h"
#include "SameHostTesting.h"

namespace {

struct Range {
  uintptr_t start, end;
  std::string text;
};

std::vector<Range> slotRanges() {
  std::vector<Range> ranges;
  if (FILE* maps = std::fopen("/proc/self/maps", "r")) {
    char line[512];
    while (std::fgets(line, sizeof line, maps)) {
      if (!std::strstr(line, "/memfd:kestrel-slot")) continue;
      Range r{};
      r.text = std::string(line, std::strcspn(line, " "));
      std::sscanf(line, "%lx-%lx", &r.start, &r.end);
      ranges.push_back(r);
    }
    std::fclose(maps);
  }
  return ranges;
}

// Every way this process could change a slot: make its mapping writable,
// open the memory again for writing and write or map it so. Empty when
// all are refused.
std::string writeAttempt() {
  for (const Range& r : slotRanges()) {
    void* at = reinterpret_cast<void*>(r.start);
    if (::mprotect(at, r.end - r.start, PROT_READ | PROT_WRITE) == 0) return "by mprotect";
    const std::string path = "/proc/self/map_files/" + r.text;
    const int fd = ::open(path.c_str(), O_RDWR);
    if (fd < 0) continue;  // without CAP_SYS_ADMIN this is refused already
    const char byte = 1;
    const bool wrote = ::pwrite(fd, &byte, 1, 0) == 1;
    void* writable = ::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    const bool mapped = writable != MAP_FAILED;
    if (mapped) ::munmap(writable, 4096);
    // Growing is harmless (a receiver maps what it was told); shrinking would fault the others.
    const bool shrunk = ::ftruncate(fd, 0) == 0;
    ::close(fd);
    if (wrote) return "by write";
    if (mapped) return "by a writable mapping";
    if (shrunk) return "by shrinking";
  }
  return "";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) return 2;
  const size_t pixels = size_t(std::atoi(argv[2])) * size_t(std::atoi(argv[3]));
  if (!NDIlib_initialize()) return 3;
  NDIlib_recv_create_v3_t settings;
  settings.source_to_connect_to.p_url_address = argv[1];
  settings.color_format = NDIlib_recv_color_format_fastest;
  NDIlib_recv_instance_t receiver = NDIlib_recv_create_v3(&settings);
  if (!receiver) return 4;
  long frames = 0, torn = 0;
  pollfd input{STDIN_FILENO, POLLIN, 0};
  while (::poll(&input, 1, 0) == 0) {
    NDIlib_video_frame_v2_t frame;
    if (NDIlib_recv_capture_v2(receiver, &frame, nullptr, nullptr, 100) != NDIlib_frame_type_video) continue;
    const bool whole = size_t(frame.xres) * size_t(frame.yres) == pixels &&
                       stampedWhole(frame.p_data, pixels, uint32_t(frame.timecode));
    NDIlib_recv_free_video_v2(receiver, &frame);
    ++frames;
    torn += !whole;
    if (frames == 1) {
      const std::string how = writeAttempt();
      std::printf("mapped %zu\n%s\n", slotMappings(),
                  how.empty() ? "read-only" : ("writable " + how).c_str());
    }
    if (frames % 25 == 0) std::printf("frames %ld torn %ld\n", frames, torn);
    std::fflush(stdout);
  }
  std::printf("frames %ld torn %ld\n", frames, torn);
  std::fflush(stdout);
  NDIlib_recv_destroy(receiver);
  NDIlib_destroy();
  return 0;
}
