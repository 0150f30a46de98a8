// A sender's listeners: one TCP listener per address, each with a thread
// that accepts connections and hands every new socket on.
//
// Thread rule: the callbacks run on the accepting threads, `onTick` at least
// every 200 ms; neither may destroy the Acceptor. The destructor stops and
// joins the threads.
#pragma once

#include <netinet/in.h>

#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "OwnedFd.h"
#include "TcpListener.h"

namespace kestrel::ndi {

class Acceptor {
 public:
  // Binds every address on a port of the system's choice. Throws
  // std::system_error when an address cannot be bound.
  explicit Acceptor(const std::vector<in_addr>& addresses);
  ~Acceptor();
  Acceptor(const Acceptor&) = delete;
  Acceptor& operator=(const Acceptor&) = delete;

  // "tcp://A:P,B:P" in the order of the addresses.
  std::string url() const;

  // Starts accepting. Throws std::system_error when a thread cannot start.
  void start(std::function<void(OwnedFd)> onSocket, std::function<void()> onTick);

 private:
  void acceptLoop(TcpListener& listener);
  void stop() noexcept;

  std::vector<std::unique_ptr<TcpListener>> listeners;
  std::function<void(OwnedFd)> onSocket;
  std::function<void()> onTick;
  std::vector<std::thread> threads;
};

}  // namespace kestrel::ndi
