// Test helper: a receiver that keeps every slot it is given, as a user that
// wants to pin a sender's memory would: on the same-host path it keeps each
// descriptor (and maps it), never releases a frame and, once dropped,
// connects again.
//
//   kestrel-slot-hoarder URL SECONDS
//     Prints "ready" at its first connection and "kept N BYTES" every
//     second: N distinct memory files kept, BYTES of memory they hold;
//     stops after SECONDS or at end of input.
#include <poll.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <vector>

#include "FramePool.h"
#include "MessageReader.h"
#include "SocketStream.h"
#include "SourceUrl.h"

using namespace kestrel::ndi;
using Clock = std::chrono::steady_clock;

namespace {

// Distinct files among `kept` and the memory they hold.
void report(const std::vector<OwnedFd>& kept) {
  std::set<ino_t> files;
  unsigned long long bytes = 0;
  for (const OwnedFd& fd : kept) {
    struct stat about {};
    if (::fstat(fd.get(), &about) != 0 || !files.insert(about.st_ino).second) continue;
    bytes += static_cast<unsigned long long>(about.st_blocks) * 512;
  }
  std::printf("kept %zu %llu\n", files.size(), bytes);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  const std::string local = SourceUrl::parse(argv[1]).local;
  if (local.empty()) return 2;
  const Clock::time_point end = Clock::now() + std::chrono::seconds(std::atoi(argv[2]));
  std::vector<OwnedFd> kept;
  std::set<ino_t> inodes;
  Clock::time_point nextSay = Clock::now();
  bool saidReady = false;
  pollfd input{STDIN_FILENO, POLLIN, 0};
  FramePool pool;
  while (Clock::now() < end && ::poll(&input, 1, 0) == 0) {
    try {
      SocketStream stream = SocketStream::connectLocal(local);
      MessageHeader hello;
      hello.type = MessageType::hello;
      hello.bandwidth = 100;  // highest: raw video through the ring
      hello.videoCodings = 0;
      uint8_t bytes[WireProtocol::headerBytes];
      WireProtocol::encode(hello, bytes);
      if (!stream.writeAll(bytes, sizeof bytes, 500)) continue;
      if (!saidReady) std::printf("ready\n"), std::fflush(stdout), saidReady = true;
      MessageReader reader(pool, ~0u);
      ReceivedMessage message;
      while (Clock::now() < end && reader.read(stream, 500, 500, message) == MessageReader::Result::message) {
        if (message.header.type == MessageType::slotBuffer) {
          OwnedFd fd = stream.takeDescriptor();
          struct stat about {};
          if (::fstat(fd.get(), &about) != 0 || !inodes.insert(about.st_ino).second)
            continue;  // held already
          // Mapped and touched, as a reader would: the pages are pinned twice over.
          const size_t size = size_t(message.header.bufferBytes);
          void* at = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd.get(), 0);
          if (at != MAP_FAILED) (void)*static_cast<volatile const uint8_t*>(at);
          kept.push_back(std::move(fd));
        }
        if (Clock::now() >= nextSay) {
          report(kept);
          nextSay = Clock::now() + std::chrono::seconds(1);
        }
      }
    } catch (...) {
      ::usleep(50000);  // not listening (yet): again
    }
  }
  report(kept);
  return 0;
}
