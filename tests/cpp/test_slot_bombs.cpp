// A receiver against a hostile sender on the same-host path: slot memory
// with holes, slots beyond the sender's rings, and more memory than a ring
// can need. The receiver maps none of it beyond its bound and its memory
// stays where it was.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

#include "NDIlib.h"
#include "SlotViews.h"
#include "SocketStream.h"
#include "WireProtocol.h"
#include "WireTesting.h"

namespace {

using namespace kestrel::ndi;

constexpr uint64_t bombBytes = uint64_t(64) << 20;

// A slot's memory as a sender passes it: sealed, read-only; every page made
// when `whole`, else all one hole.
OwnedFd sealedMemory(uint64_t bytes, bool whole) {
  OwnedFd file(::memfd_create("kestrel-bomb", MFD_CLOEXEC | MFD_ALLOW_SEALING));
  if (!file || ::ftruncate(file.get(), off_t(bytes)) != 0) return OwnedFd();
  if (whole && ::fallocate(file.get(), 0, 0, off_t(bytes)) != 0) return OwnedFd();
  if (::fcntl(file.get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_FUTURE_WRITE | F_SEAL_SEAL) != 0)
    return OwnedFd();
  const std::string self = "/proc/self/fd/" + std::to_string(file.get());
  return OwnedFd(::open(self.c_str(), O_RDONLY | O_CLOEXEC));
}

MessageHeader slotBuffer(Ring ring, uint32_t slot, uint64_t bytes) {
  MessageHeader m;
  m.type = MessageType::slotBuffer;
  m.ring = ring;
  m.slot = slot;
  m.bufferBytes = bytes;
  return m;
}

// Kilobytes of a field of /proc/self/status or /proc/meminfo.
long kilobytes(const char* file, const std::string& field) {
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);)
    if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
  return -1;
}

}  // namespace

TEST(SlotBombs, AReceiverMapsOnlyWhatTheSendersRingsCanNeed) {
  struct Case {
    const char* name;
    Ring ring;
    uint32_t slot;
    uint64_t bytes;
    bool whole;
    bool mapped;
  };
  const Case cases[] = {
      {"a whole slot", Ring::video, 0, WireProtocol::slotUnitBytes, true, true},
      {"a slot with holes", Ring::video, 1, bombBytes, false, false},
      {"a video slot beyond the ring", Ring::video, WireProtocol::videoRingSlots, WireProtocol::slotUnitBytes,
       true, false},
      {"an audio slot beyond the ring", Ring::audio, WireProtocol::audioRingSlots,
       WireProtocol::slotUnitBytes, true, false},
  };
  auto views = SlotViews::create([](Ring, uint32_t, uint64_t) {});
  for (const Case& c : cases)
    EXPECT_EQ(views->install(slotBuffer(c.ring, c.slot, c.bytes), sealedMemory(c.bytes, c.whole)), c.mapped)
        << c.name;

  // Whole slots up to the bound, then none; a slot given anew counts once.
  auto full = SlotViews::create([](Ring, uint32_t, uint64_t) {});
  const uint32_t fit = uint32_t(WireProtocol::maxMappedBytes / bombBytes);
  for (uint32_t slot = 0; slot < fit; ++slot)
    ASSERT_TRUE(full->install(slotBuffer(Ring::audio, slot, bombBytes), sealedMemory(bombBytes, true)));
  EXPECT_FALSE(full->install(slotBuffer(Ring::audio, fit, bombBytes), sealedMemory(bombBytes, true)));
  EXPECT_TRUE(full->install(slotBuffer(Ring::audio, 0, bombBytes), sealedMemory(bombBytes, true)));
  EXPECT_EQ(full->mappedSlots(), fit);
}

// The attack end to end: a sender of this user that answers the receiver's
// hello with 32 slot buffers of 64 MiB full of holes and then no frame.
TEST(SlotBombs, ASenderOfSparseSlotsLeavesTheReceiversMemoryAsItWas) {
  const std::string name = "kestrel-bomb-" + std::to_string(::getpid());
  OwnedFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  name.copy(address.sun_path + 1, name.size());
  const socklen_t length = socklen_t(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), length), 0);
  ASSERT_EQ(::listen(listener.get(), 4), 0);

  const long rssBefore = kilobytes("/proc/self/status", "VmRSS");
  const long shmemBefore = kilobytes("/proc/meminfo", "Shmem");
  const std::string url = std::string("local:") + name;
  NDIlib_recv_create_v3_t settings;
  settings.source_to_connect_to.p_url_address = url.c_str();
  NDIlib_recv_instance_t receiver = NDIlib_recv_create_v3(&settings);
  ASSERT_NE(receiver, nullptr);
  int sent = 0;
  {
    OwnedFd accepted(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    ASSERT_TRUE(accepted);
    SocketStream stream(std::move(accepted));
    for (uint32_t i = 0; i < 32; ++i) {
      const std::vector<uint8_t> bytes = encoded(slotBuffer(Ring(i % 2), i / 2, bombBytes));
      OwnedFd memory = sealedMemory(bombBytes, false);
      if (!stream.writeAll(bytes.data(), bytes.size(), 500, memory.get())) break;
      ++sent;
    }
    std::this_thread::sleep_for(std::chrono::seconds(2));
  }
  const long rssAfter = kilobytes("/proc/self/status", "VmRSS");
  const long shmemAfter = kilobytes("/proc/meminfo", "Shmem");
  NDIlib_recv_destroy(receiver);
  std::printf(
      "[ figure ] %d slot buffers of 64 MiB with holes sent: receiver RSS %ld MB -> %ld MB, "
      "system Shmem %+ld MB\n",
      sent, rssBefore / 1024, rssAfter / 1024, (shmemAfter - shmemBefore) / 1024);
  EXPECT_GE(sent, 1);
  EXPECT_LT(rssAfter - rssBefore, 64 * 1024) << "the receiver made the sender's holes into memory";
}
