// A sender's listeners: one TCP listener per address, and for the same-host
// path one Unix-domain listener under a random name in the abstract
// namespace; each with a thread that accepts connections and hands every
// new socket on.
//
// Thread rule: the callbacks run on the accepting threads, `onTick` at least
// every tickMs; neither may destroy the Acceptor. The destructor stops and
// joins the threads.
#pragma once

#include <netinet/in.h>

#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "OwnedFd.h"
#include "SocketListener.h"

namespace kestrel::ndi {

class Acceptor {
 public:
  // Binds every address on a port of the system's choice, and a local name
  // when `local`. Throws std::system_error when an address cannot be bound.
  Acceptor(const std::vector<in_addr>& addresses, bool local);
  ~Acceptor();
  Acceptor(const Acceptor&) = delete;
  Acceptor& operator=(const Acceptor&) = delete;

  // "tcp://A:P,B:P" in the order of the addresses, then ",local:NAME".
  std::string url() const;

  // Starts accepting; `onSocket` learns whether the socket is local. Throws
  // std::system_error when a thread cannot start.
  void start(std::function<void(OwnedFd, bool)> onSocket, std::function<void()> onTick);

  // The longest an accept waits before its thread ticks and looks for a stop.
  static constexpr int tickMs = 200;

 private:
  void acceptLoop(SocketListener& listener, bool local);
  void stop() noexcept;

  std::vector<std::unique_ptr<SocketListener>> listeners;
  std::string localName;
  std::unique_ptr<SocketListener> localListener;
  std::function<void(OwnedFd, bool)> onSocket;
  std::function<void()> onTick;
  std::vector<std::thread> threads;
};

}  // namespace kestrel::ndi
