// Test helper: a hand-driven multicast DNS peer on one interface, for the
// tests that watch what the library sends or play a host that breaks the
// rules. Run inside a test's network namespace only.
//
//   kestrel-mdns-peer ADDR   (the interface's IPv4 address)
// then commands on stdin, one a line; NAME is "browse", "sub:GROUP" or
// "inst:LABELHEX", LABELHEX the instance label in hex:
//   watch MS          prints every packet heard for MS ms, then "done":
//                     "q MS FROM NAME/TYPE,... ka=N" or "r MS FROM NAME/TYPE/TTL,..."
//   ask NAME TYPE [LABELHEX]   a query (TYPE: ptr, srv, any), with the PTR
//                     of that instance as a known answer (TTL 30); "sent"
//   goodbye LABELHEX  PTR and SRV of the instance with TTL 0; "sent"
//   claim LABELHEX PORT        PTR, SRV and TXT of the instance pointing to
//                     this address; "sent"
//   flood COUNT RATE [qu]      COUNT browse queries at RATE a second (at most
//                     100000 and 30 s), QU when asked; "sent N"
//   claims COUNT RATE LABELHEX PORT   "claim" COUNT times at RATE a second
//                     (the same bounds); "sent N"
//   squat MS          for MS ms (at most 60 s) answers every probe of
//                     another host with records of its own for the probed
//                     name; "squatted N M": N probes answered, M of them in
//                     the last 10 s
//   spray ADDR FIRST LAST COUNT RATE LABELHEX   COUNT "claim" responses by
//                     unicast to ADDR's ports FIRST..LAST in turn, at RATE a
//                     second (the bounds of "flood"); "sent N"
//   unlooped         what it sends from now on is not looped back to this
//                     host, as a packet spoofed from another host's address
//                     never reaches that host; "unlooped"
//   chains COUNT RATE NAMES HOPS   COUNT responses at RATE a second (the
//                     same bounds), each NAMES record names that follow
//                     HOPS backward pointers; "sent N"
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "DnsMessage.h"
#include "ServiceRecords.h"
#include "UdpSocket.h"

using namespace kestrel::ndi::discovery;
using Clock = std::chrono::steady_clock;

namespace {

std::string fromHex(const std::string& hex) {
  std::string bytes;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    bytes.push_back(static_cast<char>(std::strtoul(hex.substr(i, 2).c_str(), nullptr, 16)));
  return bytes;
}

DnsName nameOf(const std::string& spec) {
  if (spec == "browse") return ServiceRecords::serviceType();
  if (spec.rfind("sub:", 0) == 0) return ServiceRecords::subtype(spec.substr(4));
  if (spec.rfind("inst:", 0) == 0) return ServiceRecords::instance(fromHex(spec.substr(5)));
  return {};
}

uint16_t typeOf(const std::string& t) {
  return t == "srv" ? dns::typeSrv : t == "any" ? dns::typeAny : t == "txt" ? dns::typeTxt : dns::typePtr;
}

const char* typeText(uint16_t t) {
  switch (t) {
    case dns::typePtr:
      return "ptr";
    case dns::typeSrv:
      return "srv";
    case dns::typeTxt:
      return "txt";
    case dns::typeA:
      return "a";
    case dns::typeAny:
      return "any";
    default:
      return "other";
  }
}

struct Peer {
  in_addr self{};
  UdpSocket socket;
  sockaddr_in group{};

  explicit Peer(in_addr address) : self(address) {
    socket.bind(ServiceRecords::group(), ServiceRecords::port, true);
    socket.joinGroup(ServiceRecords::group(), address);
    socket.setMulticastInterface(address);
    socket.growReceiveBuffer(4 << 20);
    group.sin_family = AF_INET;
    group.sin_port = htons(ServiceRecords::port);
    group.sin_addr = ServiceRecords::group();
  }

  void send(const DnsMessage& m) {
    std::vector<uint8_t> bytes;
    if (m.encode(bytes)) socket.send(group, bytes.data(), bytes.size());
  }

  void sendBytes(const std::vector<uint8_t>& bytes) { socket.send(group, bytes.data(), bytes.size()); }

  // A response whose first record's data is a chain of `hops` pointers,
  // each to the one before, the first to the record's name; then `names`
  // empty records named by the chain's last pointer.
  static std::vector<uint8_t> pointerChains(size_t names, size_t hops) {
    const size_t count = names + 1;
    std::vector<uint8_t> b;
    b.reserve(12 + 13 + 2 * (hops + 6 * names));
    for (uint8_t c : {0, 0, 0x84, 0, 0, 0}) b.push_back(c);
    b.push_back(static_cast<uint8_t>(count >> 8));
    b.push_back(static_cast<uint8_t>(count));
    for (int i = 0; i < 4; ++i) b.push_back(0);
    const auto u16 = [&](size_t v) {
      b.push_back(static_cast<uint8_t>(v >> 8));
      b.push_back(static_cast<uint8_t>(v));
    };
    const uint16_t opaqueType = 99;
    for (int c : {1, int{'a'}, 0}) b.push_back(static_cast<uint8_t>(c));
    u16(opaqueType);
    u16(dns::classIn);
    u16(0);
    u16(30);
    u16(hops * 2);
    size_t previous = 12;
    for (size_t i = 0; i < hops; ++i) {
      const size_t at = b.size();
      u16(0xC000 | previous);
      previous = at;
    }
    for (size_t i = 0; i < names; ++i) {
      u16(0xC000 | previous);
      u16(opaqueType);
      u16(dns::classIn);
      u16(0);
      u16(30);
      u16(0);
    }
    return b;
  }

  // Every message heard for `ms` ms, with when it came (ms since the start).
  template <class Take>
  void forEachMessage(int ms, Take take) {
    std::vector<uint8_t> buffer(dns::maxMessageBytes);
    const Clock::time_point start = Clock::now(), end = start + std::chrono::milliseconds(ms);
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
      if (left <= 0) break;
      pollfd p{socket.fd(), POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
      sockaddr_in from{};
      ptrdiff_t n;
      while ((n = socket.receive(buffer.data(), buffer.size(), from)) >= 0) {
        DnsMessage m;
        if (!DnsMessage::parse(buffer.data(), static_cast<size_t>(n), m)) continue;
        take(m, from,
             static_cast<long>(
                 std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count()));
      }
    }
  }

  void squat(int ms) {
    ms = std::min(ms, 60000);
    std::vector<long> answered;
    forEachMessage(ms, [&](const DnsMessage& m, const sockaddr_in& from, long t) {
      std::string label;
      if (from.sin_addr.s_addr == self.s_addr || m.isResponse() || m.authorities.empty() ||
          m.questions.empty() || !ServiceRecords::instanceLabel(m.questions[0].name, label))
        return;
      DnsMessage r;
      r.flags = dns::flagResponse | dns::flagAuthoritative;
      r.answers = instanceRecords(label, 7777, 30);
      send(r);
      answered.push_back(t);
    });
    long recent = 0;
    for (const long t : answered) recent += ms - t <= 10000;
    std::printf("squatted %zu %ld\n", answered.size(), recent);
  }

  void watch(int ms) {
    forEachMessage(ms, [&](const DnsMessage& m, const sockaddr_in& from, long t) {
      std::ostringstream line;
      line << (m.isResponse() ? "r " : "q ") << t << " " << inet_ntoa(from.sin_addr) << " ";
      std::string items;
      if (m.isResponse()) {
        for (const auto* s : {&m.answers, &m.additionals})
          for (const DnsRecord& r : *s)
            items += (items.empty() ? "" : ",") + nameText(r.name) + "/" + typeText(r.type) + "/" +
                     std::to_string(r.ttl);
        line << items;
      } else {
        for (const DnsQuestion& q : m.questions)
          items += (items.empty() ? "" : ",") + nameText(q.name) + "/" + typeText(q.type);
        line << (items.empty() ? "-" : items) << " ka=" << m.answers.size();
      }
      std::printf("%s\n", line.str().c_str());
    });
    std::printf("done\n");
  }

  std::vector<DnsRecord> instanceRecords(const std::string& label, uint16_t port, uint32_t ttl) {
    DnsRecord ptr;
    ptr.name = ServiceRecords::serviceType();
    ptr.type = dns::typePtr;
    ptr.ttl = ttl;
    ptr.target = ServiceRecords::instance(label);
    DnsRecord srv;
    srv.name = ptr.target;
    srv.type = dns::typeSrv;
    srv.cacheFlush = true;
    srv.ttl = ttl;
    srv.port = port;
    srv.target = ServiceRecords::hostName(self);
    DnsRecord txt = srv;
    txt.type = dns::typeTxt;
    txt.texts = {"txtvers=1", "url=tcp://" + std::string(inet_ntoa(self)) + ":" + std::to_string(port)};
    return {ptr, srv, txt};
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  in_addr address{};
  if (::inet_pton(AF_INET, argv[1], &address) != 1) return 2;
  Peer peer(address);
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string command;
    in >> command;
    if (command == "watch") {
      int ms = 0;
      in >> ms;
      peer.watch(ms);
    } else if (command == "ask") {
      std::string name, type, known;
      in >> name >> type >> known;
      DnsMessage q;
      q.questions.push_back({nameOf(name), typeOf(type), false});
      if (!known.empty()) q.answers.push_back(peer.instanceRecords(fromHex(known), 1, 30)[0]);
      peer.send(q);
      std::printf("sent\n");
    } else if (command == "squat") {
      int ms = 0;
      in >> ms;
      peer.squat(ms);
    } else if (command == "unlooped") {
      const unsigned char off = 0;
      ::setsockopt(peer.socket.fd(), IPPROTO_IP, IP_MULTICAST_LOOP, &off, sizeof off);
      std::printf("unlooped\n");
    } else if (command == "goodbye" || command == "claim") {
      std::string label;
      int port = 9;
      in >> label >> port;
      DnsMessage r;
      r.flags = dns::flagResponse | dns::flagAuthoritative;
      r.answers =
          peer.instanceRecords(fromHex(label), static_cast<uint16_t>(port), command == "goodbye" ? 0 : 30);
      if (command == "goodbye") r.answers.pop_back();
      peer.send(r);
      std::printf("sent\n");
    } else if (command == "flood" || command == "chains" || command == "claims" || command == "spray") {
      long count = 0, rate = 1;
      std::string qu, label, target;
      size_t names = 0, hops = 0;
      int port = 9, first = 0, last = 0;
      if (command == "spray") in >> target >> first >> last;
      in >> count >> rate;
      sockaddr_in to{};
      to.sin_family = AF_INET;
      if (command == "spray") {
        in >> label;
        port = 7777;
        if (::inet_pton(AF_INET, target.c_str(), &to.sin_addr) != 1 || first < 1 || last < first ||
            last > 65535)
          continue;
      }
      if (command == "chains")
        in >> names >> hops;
      else if (command == "claims")
        in >> label >> port;
      else
        in >> qu;
      count = std::min(count, 100000L);
      rate = std::max(rate, 1L);
      DnsMessage q;
      q.questions.push_back({ServiceRecords::serviceType(), dns::typePtr, qu == "qu"});
      const Clock::time_point start = Clock::now(), stop = start + std::chrono::seconds(30);
      long sent = 0;
      const std::vector<uint8_t> chains = Peer::pointerChains(names, hops);
      DnsMessage claim;
      claim.flags = dns::flagResponse | dns::flagAuthoritative;
      claim.answers = peer.instanceRecords(fromHex(label), static_cast<uint16_t>(port), 30);
      for (; sent < count && Clock::now() < stop; ++sent) {
        if (command == "chains")
          peer.sendBytes(chains);
        else if (command == "claims")
          peer.send(claim);
        else if (command == "spray") {
          std::vector<uint8_t> bytes;
          to.sin_port = htons(static_cast<uint16_t>(first + sent % (last - first + 1)));
          if (claim.encode(bytes)) peer.socket.send(to, bytes.data(), bytes.size());
        } else
          peer.send(q);
        std::this_thread::sleep_until(start + std::chrono::microseconds(1000000 * (sent + 1) / rate));
      }
      std::printf("sent %ld\n", sent);
    }
    std::fflush(stdout);
  }
  return 0;
}
