// Test helper: what another user does once a sender has gone, listening on
// the socket name and the TCP port the sender's old URL still names.
//
//   kestrel-impostor LOCALNAME PORT [accepts]
//     Binds the abstract socket LOCALNAME (when not "-") and 0.0.0.0:PORT
//     (when not 0), prints "ready", then accepts connections and prints
//     "hello" whenever one sends it a byte, until its input closes or 30 s
//     pass. With "accepts" it also prints "accepted" for every connection.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

int listenLocal(const std::string& name) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (fd < 0 || name.size() + 1 > sizeof address.sun_path) return -1;
  std::memcpy(address.sun_path + 1, name.data(), name.size());  // abstract: a leading NUL
  const socklen_t length = socklen_t(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(fd, 16) != 0) return -1;
  return fd;
}

int listenTcp(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(uint16_t(port));
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(fd, 16) != 0)
    return -1;
  return fd;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  const std::string name = argv[1];
  const int port = std::atoi(argv[2]);
  const bool tellAccepts = argc > 3 && std::string(argv[3]) == "accepts";
  std::vector<pollfd> watched{{STDIN_FILENO, POLLIN, 0}};
  size_t listeners = 1;
  if (name != "-") {
    const int fd = listenLocal(name);
    if (fd < 0) return 3;
    watched.push_back({fd, POLLIN, 0});
  }
  if (port != 0) {
    const int fd = listenTcp(port);
    if (fd < 0) return 4;
    watched.push_back({fd, POLLIN, 0});
  }
  listeners = watched.size();
  std::printf("ready\n");
  std::fflush(stdout);
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < end) {
    if (::poll(watched.data(), watched.size(), 100) <= 0) continue;
    if (watched[0].revents != 0) break;  // input closed
    for (size_t i = 1; i < watched.size(); ++i) {
      if ((watched[i].revents & (POLLIN | POLLHUP)) == 0) continue;
      if (i < listeners) {
        const int client = ::accept4(watched[i].fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (client >= 0 && watched.size() < 256) watched.push_back({client, POLLIN, 0});
        if (client >= 0 && tellAccepts) {
          std::printf("accepted\n");
          std::fflush(stdout);
        }
        continue;
      }
      char byte[4096];
      const ssize_t n = ::read(watched[i].fd, byte, sizeof byte);
      if (n > 0) {
        std::printf("hello\n");
        std::fflush(stdout);
      }
      ::close(watched[i].fd);
      watched.erase(watched.begin() + long(i));
      --i;
    }
  }
  return 0;
}
