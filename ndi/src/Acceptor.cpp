/*
 * Runs one accept loop per listening address and passes each new connection to a callback. start()
 * stores the callbacks, which all the loops share without a lock, and only then launches the
 * threads; stop() ends the loops and joins them.
 */
#include "Acceptor.h"

#include "TcpStream.h"

namespace kestrel::ndi {

Acceptor::Acceptor(const std::vector<in_addr>& addresses) {
  for (in_addr address : addresses) listeners.push_back(std::make_unique<TcpListener>(address));
}

Acceptor::~Acceptor() { stop(); }

std::string Acceptor::url() const {
  std::string url = "tcp://";
  for (size_t i = 0; i < listeners.size(); ++i) {
    if (i > 0) url += ",";
    url += formatAddress(listeners[i]->localAddress());
  }
  return url;
}

void Acceptor::start(std::function<void(OwnedFd)> onSocketIn, std::function<void()> onTickIn) {
  onSocket = std::move(onSocketIn);
  onTick = std::move(onTickIn);
  try {
    for (auto& listener : listeners) {
      TcpListener* l = listener.get();
      threads.emplace_back([this, l] { acceptLoop(*l); });
    }
  } catch (...) {
    stop();
    throw;
  }
}

void Acceptor::stop() noexcept {
  // All listeners are shut down before the first join, so the loops wind down together instead of
  // one after another.
  for (auto& listener : listeners) listener->shutdown();
  for (auto& thread : threads) thread.join();
  threads.clear();
}

void Acceptor::acceptLoop(TcpListener& listener) {
  while (!listener.isShutDown()) {
    OwnedFd socket = listener.accept(200);
    // Runs when accept() yields no socket too.
    onTick();
    if (socket) onSocket(std::move(socket));
  }
}

}  // namespace kestrel::ndi
