/*
 * Listens for receivers on a set of TCP addresses and, when asked, on a local socket with a random
 * name, and hands on each socket it accepts. start() runs one thread per listener, and url() gives
 * the text under which they are all reached. stop() ends the threads and may be called again, as
 * the destructor does.
 */
#include "Acceptor.h"

#include <random>

#include "SocketStream.h"
#include "SourceUrl.h"
#include "ThreadStart.h"

namespace kestrel::ndi {

namespace {
// Unguessable, so that no other process can take the name first or be mistaken for this sender.
std::string randomLocalName() {
  std::random_device entropy;
  static const char digits[] = "0123456789abcdef";
  std::string name = "kestrel-ndi/";
  for (int i = 0; i < 8; ++i) {
    // Eight words of eight hex digits each, lowest four bits first: 64 digits after the prefix.
    const uint32_t word = entropy();
    for (int k = 0; k < 8; ++k) name += digits[(word >> (4 * k)) & 15];
  }
  return name;
}
}  // namespace

Acceptor::Acceptor(const std::vector<in_addr>& addresses, bool local) {
  for (in_addr address : addresses) listeners.push_back(std::make_unique<SocketListener>(address));
  if (local) {
    localName = randomLocalName();
    localListener = std::make_unique<SocketListener>(localName);
  }
}

Acceptor::~Acceptor() { stop(); }

std::string Acceptor::url() const {
  SourceUrl url;
  for (const auto& listener : listeners) url.tcp.push_back(listener->localAddress());
  if (localListener) url.local = localName;
  return url.text();
}

void Acceptor::start(std::function<void(OwnedFd, bool)> onSocketIn, std::function<void()> onTickIn) {
  onSocket = std::move(onSocketIn);
  onTick = std::move(onTickIn);
  try {
    for (auto& listener : listeners) {
      SocketListener* l = listener.get();
      threads.push_back(startThread("listener", [this, l] { acceptLoop(*l, false); }));
    }
    if (localListener)
      threads.push_back(startThread("listener", [this] { acceptLoop(*localListener, true); }));
  } catch (...) {
    // Threads already started must be joined before the exception leaves, since destroying a
    // joinable std::thread ends the process.
    stop();
    throw;
  }
}

void Acceptor::stop() noexcept {
  for (auto& listener : listeners) listener->shutdown();
  if (localListener) localListener->shutdown();
  for (auto& thread : threads) thread.join();
  threads.clear();
}

void Acceptor::acceptLoop(SocketListener& listener, bool local) {
  while (!listener.isShutdown()) {
    // A wait that ends without a socket still ticks; both callbacks run on this listener's thread.
    OwnedFd socket = listener.accept(tickMs);
    onTick();
    if (socket) onSocket(std::move(socket), local);
  }
}

}  // namespace kestrel::ndi
