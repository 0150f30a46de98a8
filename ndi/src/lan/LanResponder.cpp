#include "LanResponder.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "DnsPacker.h"
#include "InstanceRecords.h"
#include "Report.h"
#include "ServiceRecords.h"
#include "Settings.h"
#include "SourceUrl.h"
#include "ThreadStart.h"

namespace kestrel::ndi::discovery {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr size_t maxLegacyQueriers = 64;
constexpr auto legacyMemory = std::chrono::seconds(15);
// Queries taken per wake and socket, so a flood cannot hold the thread.
constexpr size_t maxDatagramsPerWake = 256;
// The receive buffer holds a burst of queries from every host of a large
// network at once.
constexpr int receiveBufferBytes = 4 << 20;

void addUnique(std::vector<DnsRecord>& to, const DnsRecord& r) {
  for (const DnsRecord& x : to)
    if (x.sameData(r)) return;
  to.push_back(r);
}

// Records sorted as §8.2 compares them: class, type, then data bytes.
std::vector<std::vector<uint8_t>> tieBreakOrder(const std::vector<DnsRecord>& records) {
  std::vector<std::vector<uint8_t>> keys;
  for (const DnsRecord& r : records) {
    std::vector<uint8_t> k = {static_cast<uint8_t>(r.recordClass >> 8), static_cast<uint8_t>(r.recordClass),
                              static_cast<uint8_t>(r.type >> 8), static_cast<uint8_t>(r.type)};
    std::vector<uint8_t> d = DnsMessage::canonicalData(r);
    k.insert(k.end(), d.begin(), d.end());
    keys.push_back(std::move(k));
  }
  std::sort(keys.begin(), keys.end());
  return keys;
}

}  // namespace

std::shared_ptr<LanResponder> LanResponder::shared() {
  static std::mutex mutex;
  static std::weak_ptr<LanResponder> cached;
  std::lock_guard<std::mutex> lock(mutex);
  auto responder = cached.lock();
  if (!responder) {
    responder = std::make_shared<LanResponder>();
    cached = responder;
  }
  return responder;
}

LanResponder::LanResponder() : LanResponder(Settings::get().lanInterfaces) {}

LanResponder::LanResponder(const std::vector<in_addr>& lanInterfaces)
    : onLink(lanInterfaces), random(std::random_device{}()) {
  in_addr any{};
  any.s_addr = htonl(INADDR_ANY);
  socket.bind(any, ServiceRecords::port, true);
  socket.growReceiveBuffer(receiveBufferBytes);
  for (const in_addr& a : lanInterfaces) {
    socket.joinGroup(ServiceRecords::group(), a);
    interfaces.push_back({a, ServiceRecords::hostName(a)});
  }
  schedulers.resize(interfaces.size());
  thread = startThread("LAN responder", [this] { run(); });
}

LanResponder::~LanResponder() {
  {
    std::lock_guard<std::mutex> lock(mutex);
    services.clear();
  }
  wakePipe.close();  // the thread sees the pipe's end and leaves
  if (thread.joinable()) thread.join();
}

void LanResponder::publish(const SourceRecord& record) {
  static report::Once full;
  {
    std::lock_guard<std::mutex> lock(mutex);
    if (services.size() >= maxServices) {
      full.say("more than " + std::to_string(maxServices) +
               " sources in one process; the others stay on this host");
      return;
    }
    // §8.1: a random wait of up to 250 ms first, so hosts starting together
    // do not probe in step.
    const Clock::time_point start =
        Clock::now() + milliseconds(std::uniform_int_distribution<int>(0, 250)(random));
    services.insert_or_assign(record.id, Service{record, SourceUrl::parse(record.url).firstPort(),
                                                 NameClaim(record.displayName, start)});
  }
  wakePipe.notify();
}

void LanResponder::withdraw(const std::array<uint8_t, 16>& id) {
  std::lock_guard<std::mutex> lock(mutex);
  auto it = services.find(id);
  if (it == services.end()) return;
  if (!it->second.claim.probing())
    for (size_t i = 0; i < interfaces.size(); ++i) {
      std::vector<DnsRecord> goodbye = serviceRecords(it->second, i, 0).all();
      // The key leaves the TTL out: the goodbye takes back any answer waiting.
      for (const DnsRecord& r : goodbye) schedulers[i].takeBack(r);
      sendMulticast(i, goodbye, {});
      DnsMessage head;
      head.flags = dns::flagResponse | dns::flagAuthoritative;
      for (const auto& [to, when] : legacyQueriers) sendRecords(i, to, head, goodbye, {});
    }
  services.erase(it);
}

std::string LanResponder::label(const std::array<uint8_t, 16>& id) {
  std::lock_guard<std::mutex> lock(mutex);
  auto it = services.find(id);
  return it == services.end() || it->second.claim.probing() ? std::string() : it->second.claim.label();
}

InstanceRecords LanResponder::serviceRecords(const Service& s, size_t interface, uint32_t ttl) const {
  return InstanceRecords::make(s.record, s.claim.label(), s.port, interfaces[interface].host, ttl);
}

DnsRecord LanResponder::addressRecord(size_t interface, uint32_t ttl) const {
  DnsRecord a;
  a.name = interfaces[interface].host;
  a.type = dns::typeA;
  a.cacheFlush = true;
  a.ttl = ttl;
  const uint8_t* bytes = reinterpret_cast<const uint8_t*>(&interfaces[interface].address.s_addr);
  a.data.assign(bytes, bytes + 4);
  return a;
}

void LanResponder::answersFor(const DnsQuestion& q, size_t interface, std::vector<DnsRecord>& answers,
                              std::vector<DnsRecord>& additionals) const {
  const uint32_t ttl = ServiceRecords::ttlSeconds;
  const bool any = q.type == dns::typeAny;
  bool anyLive = false;
  for (const auto& [id, s] : services) {
    if (s.claim.probing()) continue;
    anyLive = true;
    const InstanceRecords records = serviceRecords(s, interface, ttl);
    const DnsRecord &srv = records.srv, &txt = records.txt;
    bool asked = false;
    for (const DnsRecord& ptr : records.pointers)
      if ((any || q.type == dns::typePtr) && sameName(q.name, ptr.name)) {
        answers.push_back(ptr);
        asked = true;
      }
    if (asked) {
      additionals.push_back(srv);
      additionals.push_back(txt);
      addUnique(additionals, addressRecord(interface, ttl));
      continue;
    }
    if (!sameName(q.name, srv.name)) continue;
    if (any || q.type == dns::typeSrv) {
      answers.push_back(srv);
      addUnique(additionals, addressRecord(interface, ttl));
    }
    if (any || q.type == dns::typeTxt) answers.push_back(txt);
    // The PTR too, so a cache that refreshes the instance keeps its browse entry.
    additionals.push_back(records.pointers.front());
  }
  if (!anyLive) return;
  if ((any || q.type == dns::typePtr) && sameName(q.name, ServiceRecords::serviceEnumeration())) {
    DnsRecord e;
    e.name = ServiceRecords::serviceEnumeration();
    e.type = dns::typePtr;
    e.ttl = ttl;
    e.target = ServiceRecords::serviceType();
    answers.push_back(e);
  }
  if ((any || q.type == dns::typeA) && sameName(q.name, interfaces[interface].host))
    answers.push_back(addressRecord(interface, ttl));
}

void LanResponder::sendRecords(size_t interface, const sockaddr_in& to, const DnsMessage& head,
                               const std::vector<DnsRecord>& answers,
                               const std::vector<DnsRecord>& additionals) {
  DnsPacker packer(head, head, 0, [&](DnsMessage&, const std::vector<uint8_t>& bytes) {
    socket.sendVia(interfaces[interface].address, to, bytes);
  });
  for (const DnsRecord& r : answers) packer.answer(r);
  for (const DnsRecord& r : additionals) {
    bool dup = false;
    for (const DnsRecord& a : answers) dup = dup || a.sameData(r);
    if (!dup) packer.additional(r);
  }
  if (!answers.empty() || !additionals.empty()) packer.finish();
}

void LanResponder::sendMulticast(size_t interface, const std::vector<DnsRecord>& answers,
                                 const std::vector<DnsRecord>& additionals) {
  DnsMessage head;
  head.flags = dns::flagResponse | dns::flagAuthoritative;
  schedulers[interface].sent(answers, Clock::now());
  sendRecords(interface, ServiceRecords::groupEndpoint(), head, answers, additionals);
}

void LanResponder::handle(const DnsMessage& m, const sockaddr_in& from, size_t interface,
                          Clock::time_point now) {
  if (m.isResponse())
    handleResponse(m, interface, now);
  else
    handleQuery(m, from, interface, now);
}

void LanResponder::handleQuery(const DnsMessage& query, const sockaddr_in& from, size_t interface,
                               Clock::time_point now) {
  // A probe (§8.2): questions for a name with the records proposed for it.
  for (auto& [id, s] : services) {
    const DnsName instance = ServiceRecords::instance(s.claim.label());
    std::vector<DnsRecord> theirs;
    for (const DnsRecord& r : query.authorities)
      if (sameName(r.name, instance)) theirs.push_back(r);
    if (theirs.empty()) continue;
    const std::vector<DnsRecord> ours = serviceRecords(s, interface, ServiceRecords::ttlSeconds).named();
    auto mine = tieBreakOrder(ours), other = tieBreakOrder(theirs);
    if (mine == other) continue;  // our own probe, or a process of ours with the same data
    if (s.claim.probing()) {
      if (mine < other) rename(s, now);
    } else {
      // Defend the name now, not in a second: the prober is listening.
      for (const DnsRecord& r : ours) schedulers[interface].answerNow(r, now);
    }
  }
  const bool legacy = ntohs(from.sin_port) != ServiceRecords::port;
  // One short random wait for the whole query, so its answers leave in one
  // message (aggregated with other queriers'); longer when more known
  // answers follow in further packets (§7.2).
  const bool truncated = (query.flags & dns::flagTruncated) != 0;
  const auto wait = milliseconds(truncated ? std::uniform_int_distribution<int>(400, 500)(random)
                                           : std::uniform_int_distribution<int>(20, 120)(random));
  std::vector<DnsRecord> unicastAnswers, unicastAdditionals;
  for (const DnsQuestion& q : query.questions) {
    std::vector<DnsRecord> answers, additionals;
    answersFor(q, interface, answers, additionals);
    answers.erase(
        std::remove_if(answers.begin(), answers.end(),
                       [&](const DnsRecord& r) { return ResponseScheduler::knownAnswer(query, r); }),
        answers.end());
    if (answers.empty()) continue;
    additionals.erase(
        std::remove_if(additionals.begin(), additionals.end(),
                       [&](const DnsRecord& r) { return ResponseScheduler::knownAnswer(query, r); }),
        additionals.end());
    bool unicast = legacy;
    if (!legacy && q.unicastResponse)
      for (const DnsRecord& r : answers) unicast = unicast || !schedulers[interface].multicastLately(r, now);
    if (unicast) {
      for (const DnsRecord& r : answers) unicastAnswers.push_back(r);
      for (const DnsRecord& r : additionals) unicastAdditionals.push_back(r);
      continue;
    }
    for (const DnsRecord& r : answers)
      schedulers[interface].schedule(r, false, now + wait, from.sin_addr.s_addr);
    for (const DnsRecord& r : additionals)
      schedulers[interface].schedule(r, true, now + wait, from.sin_addr.s_addr);
  }
  // Known answers continued in a packet of their own take back what only
  // their querier asked for.
  if (query.questions.empty()) schedulers[interface].takeBackKnown(query, from.sin_addr.s_addr);
  if (legacy) {
    legacyQueriers.erase(std::remove_if(legacyQueriers.begin(), legacyQueriers.end(),
                                        [&](const auto& q) {
                                          return now - q.second > legacyMemory ||
                                                 (q.first.sin_addr.s_addr == from.sin_addr.s_addr &&
                                                  q.first.sin_port == from.sin_port);
                                        }),
                         legacyQueriers.end());
    if (legacyQueriers.size() < maxLegacyQueriers) legacyQueriers.push_back({from, now});
  }
  if (unicastAnswers.empty() || !budget.spend(from.sin_addr.s_addr, now)) return;
  DnsMessage head;
  head.flags = dns::flagResponse | dns::flagAuthoritative;
  if (legacy) {
    // §6.7: a plain DNS client gets its id and questions back, and short TTLs.
    head.id = query.id;
    head.questions = query.questions;
    for (auto* list : {&unicastAnswers, &unicastAdditionals})
      for (DnsRecord& r : *list) {
        r.ttl = std::min<uint32_t>(r.ttl, 10);
        r.cacheFlush = false;
      }
  }
  sendRecords(interface, from, head, unicastAnswers, unicastAdditionals);
}

void LanResponder::handleResponse(const DnsMessage& response, size_t interface, Clock::time_point now) {
  for (const auto* section : {&response.answers, &response.additionals})
    for (const DnsRecord& r : *section) {
      // §7.4: another responder said it already.
      schedulers[interface].heard(r);
      const bool named = r.type == dns::typeSrv || r.type == dns::typeTxt;
      // A goodbye for one of our names (its PTR or its own records) is a
      // conflict too: finders would drop what we still hold.
      if (!named && !(r.ttl == 0 && r.type == dns::typePtr)) continue;
      for (auto& [id, s] : services) {
        const DnsName instance = ServiceRecords::instance(s.claim.label());
        if (!sameName(named ? r.name : r.target, instance)) continue;
        bool ours = false;
        const std::vector<DnsRecord> records =
            serviceRecords(s, interface, ServiceRecords::ttlSeconds).named();
        for (const DnsRecord& o : records) ours = ours || o.sameData(r);
        if (r.ttl == 0) {
          // Finders ask once within their second of grace; answered now, they keep us.
          if (!s.claim.probing())
            for (const DnsRecord& o : serviceRecords(s, interface, ServiceRecords::ttlSeconds).all())
              schedulers[interface].answerNow(o, now);
          continue;
        }
        if (ours) continue;
        if (s.claim.probing()) {
          rename(s, now);
        } else {
          // §9 would have the holder probe again; defending at once instead
          // keeps a hostile claimant from renaming sources at will, and
          // finders that heard it hear the holder too.
          for (const DnsRecord& o : records) schedulers[interface].answerNow(o, now);
        }
      }
    }
}

void LanResponder::rename(Service& s, Clock::time_point now) {
  if (s.claim.rename(now))
    report::line("source " + s.record.displayName +
                 ": another host answers for every name it tries on the LAN; it probes once every " +
                 std::to_string(NameClaim::contestedProbeWait.count()) + " s until one is free");
}

void LanResponder::advance(Service& s, Clock::time_point now) {
  switch (s.claim.step(now)) {
    case NameClaim::Step::probe:
      // QM probes: a unicast defence would reach only one of the processes
      // sharing port 5353 here.
      for (size_t i = 0; i < interfaces.size(); ++i) {
        DnsMessage probe;
        probe.questions.push_back({ServiceRecords::instance(s.claim.label()), dns::typeAny, false});
        probe.authorities = serviceRecords(s, i, ServiceRecords::ttlSeconds).named();
        std::vector<uint8_t> bytes;
        if (probe.encode(bytes))
          socket.sendVia(interfaces[i].address, ServiceRecords::groupEndpoint(), bytes);
      }
      break;
    case NameClaim::Step::announce:
      for (size_t i = 0; i < interfaces.size(); ++i)
        sendMulticast(i, serviceRecords(s, i, ServiceRecords::ttlSeconds).all(),
                      {addressRecord(i, ServiceRecords::ttlSeconds)});
      break;
    case NameClaim::Step::none:
      break;
  }
}

LanResponder::Clock::time_point LanResponder::flushDue(Clock::time_point now) {
  Clock::time_point next = Clock::time_point::max();
  for (size_t i = 0; i < interfaces.size(); ++i) {
    std::vector<DnsRecord> answers, additionals;
    next = std::min(next, schedulers[i].takeDue(now, answers, additionals));
    if (!answers.empty() || !additionals.empty()) sendMulticast(i, answers, additionals);
  }
  return next;
}

void LanResponder::run() {
  // Nothing may escape the thread; a failure here only ends the answers.
  try {
    std::vector<uint8_t> datagram(dns::maxMessageBytes);
    // Read and parsed before the lock, so publishing never waits on parsing.
    struct Received {
      DnsMessage message;
      sockaddr_in from;
      size_t interface;
    };
    std::vector<Received> received(maxDatagramsPerWake);
    pollfd fds[2] = {{socket.fd(), POLLIN, 0}, {wakePipe.readFd(), POLLIN, 0}};
    int timeoutMs = 0;
    for (;;) {
      if (::poll(fds, 2, timeoutMs) < 0 && errno != EINTR)
        throw std::system_error(errno, std::generic_category(), "cannot wait for queries");
      if (fds[1].revents != 0 && !wakePipe.drain()) return;
      size_t count = 0;
      in_addr local{};
      ptrdiff_t n;
      // The interfaces are fixed at construction: read without the lock.
      while (count < received.size() &&
             (n = socket.receive(datagram.data(), datagram.size(), received[count].from, local)) >= 0) {
        size_t interface = interfaces.size();
        for (size_t k = 0; k < interfaces.size(); ++k)
          if (interfaces[k].address.s_addr == local.s_addr) interface = k;
        // Unicast to a LAN address arrives with that address as `local`;
        // anything else (another interface, loopback) is not ours to answer.
        if (interface == interfaces.size()) continue;
        if (!DnsMessage::parse(datagram.data(), static_cast<size_t>(n), received[count].message)) continue;
        // An answer from off the link never renames nor defends anything.
        if (received[count].message.isResponse() && !onLink.contains(local, received[count].from.sin_addr))
          continue;
        received[count++].interface = interface;
      }
      std::lock_guard<std::mutex> lock(mutex);
      Clock::time_point now = Clock::now();
      for (size_t i = 0; i < count; ++i)
        handle(received[i].message, received[i].from, received[i].interface, now);
      Clock::time_point next = Clock::time_point::max();
      for (auto& [id, s] : services) {
        advance(s, now);
        next = std::min(next, s.claim.next());
      }
      next = std::min(next, flushDue(now));
      if (next == Clock::time_point::max()) {
        timeoutMs = 1000;
      } else {
        auto ms = std::chrono::duration_cast<milliseconds>(next - Clock::now()).count() + 1;
        timeoutMs = static_cast<int>(std::clamp<long long>(ms, 0, 1000));
      }
    }
  } catch (...) {
    report::stopped("LAN responder");
  }
}

}  // namespace kestrel::ndi::discovery
