/*
 * Sends one prepared DNS request to a server and waits for the response that matches it. The
 * exchange starts as a UDP datagram and is repeated over a new TCP connection when the response is
 * flagged as truncated. The sockets are non-blocking and waiting happens in poll against an
 * absolute deadline, so retries do not stretch the time allowed. On failure the exchange returns
 * false with a readable reason in `why`; on success `answer` holds a parsed response with the
 * request's id, whatever its response code.
 */
#include "ServerExchange.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "OwnedFd.h"

namespace kestrel::ndi::unicast {

using discovery::DnsMessage;
using Clock = std::chrono::steady_clock;

namespace {

// Waits for `events` on `fd` until `deadline`; false on timeout or error.
bool waitFor(int fd, short events, Clock::time_point deadline) {
  // The time left is computed afresh on each pass, so a poll interrupted by a signal does not
  // restart the full wait. Hang-up and error count as ready: the caller's next socket call then
  // learns the cause.
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd, events, 0};
    int n = ::poll(&p, 1, static_cast<int>(left));
    if (n > 0) return (p.revents & (events | POLLHUP | POLLERR)) != 0;
    if (n < 0 && errno != EINTR) return false;
  }
}

// A stream socket may take only part of the buffer, so `src` and `size` advance by what was taken.
// MSG_NOSIGNAL makes a closed peer an error return instead of a SIGPIPE.
bool sendAll(int fd, const uint8_t* src, size_t size, Clock::time_point deadline) {
  while (size > 0) {
    ssize_t n = ::send(fd, src, size, MSG_NOSIGNAL);
    if (n > 0) {
      src += n, size -= static_cast<size_t>(n);
    } else if (n < 0 && errno == EAGAIN) {
      if (!waitFor(fd, POLLOUT, deadline)) return false;
    } else if (!(n < 0 && errno == EINTR)) {
      return false;
    }
  }
  return true;
}

// A recv of 0 is end of stream and fails, because bytes are still owed; a `size` of 0 succeeds
// without reading.
bool receiveAll(int fd, uint8_t* dst, size_t size, Clock::time_point deadline) {
  while (size > 0) {
    ssize_t n = ::recv(fd, dst, size, 0);
    if (n > 0) {
      dst += n, size -= static_cast<size_t>(n);
    } else if (n < 0 && errno == EAGAIN) {
      if (!waitFor(fd, POLLIN, deadline)) return false;
    } else if (!(n < 0 && errno == EINTR)) {
      return false;
    }
  }
  return true;
}

uint16_t idOf(const std::vector<uint8_t>& request) {
  return request.size() >= 2 ? static_cast<uint16_t>(request[0] << 8 | request[1]) : 0;
}

}  // namespace

std::string rcodeText(unsigned rcode) {
  static const char* const names[] = {"NOERROR",  "FORMERR", "SERVFAIL", "NXDOMAIN", "NOTIMP", "REFUSED",
                                      "YXDOMAIN", "YXRRSET", "NXRRSET",  "NOTAUTH",  "NOTZONE"};
  // The code is the index: 3 gives "NXDOMAIN", while 11, one past the table, gives "rcode 11".
  return rcode < sizeof names / sizeof names[0] ? names[rcode] : "rcode " + std::to_string(rcode);
}

std::string ServerExchange::serverText() const {
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &server.sin_addr, text, sizeof text);
  return std::string(text) + ":" + std::to_string(ntohs(server.sin_port));
}

bool ServerExchange::overTcp(const std::vector<uint8_t>& request, DnsMessage& answer, std::string& why,
                             int timeoutMs) const {
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  OwnedFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (fd.get() < 0 || request.size() > 0xFFFF) {
    why = std::string("no TCP socket: ") + std::strerror(errno);
    return false;
  }
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&server), sizeof server) != 0 &&
      errno != EINPROGRESS) {
    why = std::string("cannot connect: ") + std::strerror(errno);
    return false;
  }
  // Writable only means that the connection attempt has ended; SO_ERROR tells whether it
  // succeeded. If `error` is still 0 here, the wait itself failed.
  int error = 0;
  socklen_t errorSize = sizeof error;
  if (!waitFor(fd.get(), POLLOUT, deadline) ||
      ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &errorSize) != 0 || error != 0) {
    why = error != 0 ? std::string("cannot connect: ") + std::strerror(error) : "no connection in time";
    return false;
  }
  // Over TCP a message follows its length as two big-endian bytes: 300 bytes are announced as 0x01
  // 0x2C.
  std::vector<uint8_t> framed = {static_cast<uint8_t>(request.size() >> 8),
                                 static_cast<uint8_t>(request.size())};
  framed.insert(framed.end(), request.begin(), request.end());
  uint8_t length[2];
  if (!sendAll(fd.get(), framed.data(), framed.size(), deadline) ||
      !receiveAll(fd.get(), length, 2, deadline)) {
    why = "no answer in time";
    return false;
  }
  std::vector<uint8_t> bytes(static_cast<size_t>(length[0] << 8 | length[1]));
  if (!receiveAll(fd.get(), bytes.data(), bytes.size(), deadline)) {
    why = "the answer was cut short";
    return false;
  }
  if (!DnsMessage::parse(bytes.data(), bytes.size(), answer) || answer.id != idOf(request) ||
      !answer.isResponse()) {
    why = "the answer does not parse";
    return false;
  }
  return true;
}

bool ServerExchange::ask(const std::vector<uint8_t>& request, DnsMessage& answer, std::string& why,
                         int timeoutMs) const {
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  OwnedFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  // Connected: the kernel drops datagrams from any other address.
  if (fd.get() < 0 || ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&server), sizeof server) != 0 ||
      ::send(fd.get(), request.data(), request.size(), 0) != static_cast<ssize_t>(request.size())) {
    why = std::string("cannot send: ") + std::strerror(errno);
    return false;
  }
  std::vector<uint8_t> bytes(65535);
  while (waitFor(fd.get(), POLLIN, deadline)) {
    ssize_t n = ::recv(fd.get(), bytes.data(), bytes.size(), 0);
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      why = std::string("no answer: ") + std::strerror(errno);
      return false;
    }
    // A datagram that does not parse, has another id or is no response is dropped and the wait
    // goes on under the same deadline, so a stray one cannot end the exchange. `answer` may
    // therefore hold leftovers when this returns false.
    if (!DnsMessage::parse(bytes.data(), static_cast<size_t>(n), answer) || answer.id != idOf(request) ||
        !answer.isResponse())
      continue;
    // Truncated: the whole answer over TCP, with a connection's own time.
    if ((answer.flags & discovery::dns::flagTruncated) != 0) return overTcp(request, answer, why);
    return true;
  }
  why = "no answer in time";
  return false;
}

}  // namespace kestrel::ndi::unicast
