#include "LanQuerier.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <set>
#include <system_error>

#include "Loopback.h"
#include "ServiceRecords.h"
#include "ThreadStart.h"

namespace kestrel::ndi::discovery {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr size_t datagramBytes = 1472;
constexpr int receiveBufferBytes = 4 << 20;
constexpr int maxDatagramsPerWake = 1024;
// Unicast hosts answer with TTL 10 (RFC 6762 §6.7); asked well within it,
// and often enough that a source still probing when first asked shows soon.
constexpr auto unicastInterval = std::chrono::seconds(1);
// An instance whose refresh is due within this joins a refresh query sent now.
constexpr double batchFraction = 0.70;

std::string lowerText(const std::string& s) {
  std::string out = s;
  for (char& c : out) c = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  return out;
}

std::mutex everyQuerierMutex;
std::set<LanQuerier*> everyQuerier;

}  // namespace

LanQuerier::LanQuerier(const std::vector<in_addr>& lanInterfaces, const std::vector<std::string>& hosts,
                       const std::string& groups, bool anyGroup)
    : interfaces(lanInterfaces), random(std::random_device{}()) {
  if (anyGroup) {
    browseNames.push_back(ServiceRecords::serviceType());
  } else {
    for (const std::string& g : ServiceRecords::splitGroups(groups)) {
      DnsName name = g == "public" ? ServiceRecords::serviceType() : ServiceRecords::subtype(g);
      if (!name.empty()) browseNames.push_back(name);
    }
  }
  if (!interfaces.empty()) {
    multicast = std::make_unique<UdpSocket>();
    // Bound to the group, not to any address: unicast to port 5353 of this
    // host is for the responders sharing the port, never for a finder.
    multicast->bind(ServiceRecords::group(), ServiceRecords::port, true);
    multicast->growReceiveBuffer(receiveBufferBytes);
    for (const in_addr& a : interfaces) multicast->joinGroup(ServiceRecords::group(), a);
  }
  for (const std::string& host : hosts) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || found == nullptr) continue;
    sockaddr_in to = *reinterpret_cast<const sockaddr_in*>(found->ai_addr);
    ::freeaddrinfo(found);
    to.sin_port = htons(ServiceRecords::port);
    unicastTargets.push_back(to);
  }
  // Also for the one-shot query at start (below), when there is multicast.
  if (!unicastTargets.empty() || multicast) {
    unicast = std::make_unique<UdpSocket>();
    in_addr any{};
    any.s_addr = htonl(INADDR_ANY);
    unicast->bind(any, 0, false);
    unicast->growReceiveBuffer(receiveBufferBytes);
  }
  int fds[2];
  for (OwnedFd* pair : {&changedRead, &wakeRead}) {
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0)
      throw std::system_error(errno, std::generic_category(), "cannot create discovery pipe");
    pair[0] = OwnedFd(fds[0]);
    (pair == &changedRead ? changedWrite : wakeWrite) = OwnedFd(fds[1]);
  }
  {
    std::lock_guard<std::mutex> lock(everyQuerierMutex);
    everyQuerier.insert(this);
  }
  thread = startThread("LAN querier", [this] { run(); });
}

LanQuerier::~LanQuerier() {
  {
    std::lock_guard<std::mutex> lock(everyQuerierMutex);
    everyQuerier.erase(this);
  }
  wakeWrite = OwnedFd();
  if (thread.joinable()) thread.join();
}

std::string LanQuerier::reachableUrl(const std::string& url, in_addr from) {
  static const char scheme[] = "tcp://";
  const size_t listBegin = sizeof scheme - 1;
  if (url.compare(0, listBegin, scheme) != 0) return url;
  const size_t listEnd = std::min(url.find('/', listBegin), url.size());
  char fromText[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &from, fromText, sizeof fromText);
  std::string out = url.substr(0, listBegin);
  // A comma-separated list of HOST:PORT; each loopback HOST is replaced.
  for (size_t begin = listBegin; begin <= listEnd;) {
    size_t end = std::min(url.find(',', begin), listEnd);
    std::string item = url.substr(begin, end - begin);
    size_t colon = item.rfind(':');
    std::string host = colon == std::string::npos ? std::string() : item.substr(0, colon);
    in_addr a{};
    bool loopback = host == "localhost" || (::inet_pton(AF_INET, host.c_str(), &a) == 1 && isLoopback(a));
    if (begin > listBegin) out += ',';
    out += loopback ? fromText + item.substr(colon) : item;
    begin = end + 1;
  }
  return out + url.substr(listEnd);
}

std::array<uint8_t, 16> LanQuerier::boundToHost(std::array<uint8_t, 16> id, uint32_t owner) {
  for (size_t i = 0; i < 4; ++i) id[i] ^= reinterpret_cast<const uint8_t*>(&owner)[i];
  return id;
}

void LanQuerier::changed() {
  char b = 1;
  while (::write(changedWrite.get(), &b, 1) < 0 && errno == EINTR) {
  }
}

void LanQuerier::snapshot(std::vector<SourceRecord>& out) {
  char drain[64];
  while (::read(changedRead.get(), drain, sizeof drain) > 0) {
  }
  std::lock_guard<std::mutex> lock(mutex);
  out.clear();
  for (const auto& [key, in] : instances) {
    if (!in.listed) continue;
    SourceRecord r;
    r.displayName = in.label;
    r.url = in.url;
    r.lanScope = true;
    r.publisher = {Publisher::Where::lan, 0, in.owner};
    std::string value;
    if (!(ServiceRecords::txtValue(in.txt.texts, "id", value) && ServiceRecords::parseId(value, r.id)))
      for (size_t i = 0; i < key.size(); ++i) r.id[i % 16] = static_cast<uint8_t>(r.id[i % 16] * 31 + key[i]);
    bool ownHost = false;
    for (const in_addr& a : interfaces) ownHost = ownHost || a.s_addr == in.owner;
    // An id is what a publisher claims: from another host it counts only
    // together with the address, so no host can take another's place.
    if (!ownHost) r.id = boundToHost(r.id, in.owner);
    if (ServiceRecords::txtValue(in.txt.texts, "groups", value)) r.groups = value;
    out.push_back(std::move(r));
  }
}

void LanQuerier::unreachable(const std::string& url) {
  std::lock_guard<std::mutex> every(everyQuerierMutex);
  for (LanQuerier* q : everyQuerier) {
    std::lock_guard<std::mutex> lock(q->mutex);
    const Clock::time_point now = Clock::now();
    for (auto& [key, in] : q->instances) {
      if (!in.listed || in.url != url || in.expires <= now + std::chrono::seconds(1)) continue;
      in.refresh = {now, now + milliseconds(250), now + milliseconds(500), now + milliseconds(750)};
      in.stage = 0;
      in.expires = now + std::chrono::seconds(1);
    }
    char b = 1;
    while (::write(q->wakeWrite.get(), &b, 1) < 0 && errno == EINTR) {
    }
  }
}

bool LanQuerier::admit(uint32_t owner) {
  if (instances.size() < maxInstances) return true;
  // Full: an address below its fair share displaces one of the largest holder's.
  const size_t fair = maxInstances / std::max<size_t>(1, perOwner.size() + (perOwner.count(owner) ? 0 : 1));
  if (perOwner[owner] >= fair) return false;
  auto largest = std::max_element(perOwner.begin(), perOwner.end(),
                                  [](const auto& a, const auto& b) { return a.second < b.second; });
  for (auto it = instances.begin(); it != instances.end(); ++it)
    if (it->second.owner == largest->first) {
      drop(it->first);
      return true;
    }
  return false;
}

void LanQuerier::drop(const std::string& key) {
  auto it = instances.find(key);
  if (it == instances.end()) return;
  if (it->second.owner != 0) {
    auto o = perOwner.find(it->second.owner);
    if (o != perOwner.end() && --o->second == 0) perOwner.erase(o);
  }
  if (it->second.listed) changed();
  instances.erase(it);
}

void LanQuerier::relist(Instance& in) {
  if (!in.hasSrv) return;
  in_addr from{};
  from.s_addr = in.owner;
  std::string url, value;
  if (in.hasTxt && ServiceRecords::txtValue(in.txt.texts, "url", value) && !value.empty()) {
    url = reachableUrl(value, from);
  } else {
    // Another implementation's instance: its SRV's host and port.
    auto a = hostAddresses.find(lowerText(nameText(in.srv.target)) + '\0' + std::to_string(in.owner));
    in_addr host{};
    host.s_addr = a != hostAddresses.end() ? a->second : in.owner;
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &host, text, sizeof text);
    url = "tcp://" + std::string(text) + ":" + std::to_string(in.srv.port);
  }
  if (!in.listed || url != in.url) changed();
  in.url = url;
  in.listed = true;
}

void LanQuerier::takeRecord(const DnsRecord& r, uint32_t from, Clock::time_point now) {
  if (r.type == dns::typeA && r.data.size() == 4) {
    uint32_t address;
    std::memcpy(&address, r.data.data(), 4);
    const std::string key = lowerText(nameText(r.name)) + '\0' + std::to_string(from);
    if (hostAddresses.size() < maxInstances || hostAddresses.count(key)) hostAddresses[key] = address;
    return;
  }
  std::string label;
  if (r.type == dns::typePtr) {
    bool browsed = false;
    for (const DnsName& b : browseNames) browsed = browsed || sameName(r.name, b);
    if (!browsed || !ServiceRecords::instanceLabel(r.target, label)) return;
  } else if (r.type == dns::typeSrv || r.type == dns::typeTxt) {
    if (!ServiceRecords::instanceLabel(r.name, label)) return;
  } else {
    return;
  }
  const std::string key = lowerText(label);
  auto it = instances.find(key);
  if (it != instances.end() && it->second.owner != 0 && it->second.owner != from) return;
  if (r.ttl == 0) {
    // A goodbye, from the address that answered for it.
    if (it != instances.end()) drop(key);
    return;
  }
  if (it == instances.end()) {
    // Only a browse answer introduces an instance: SRV and TXT alone may be
    // another group's, answered to another finder.
    if (r.type != dns::typePtr || !admit(from)) return;
    it = instances.emplace(key, Instance{}).first;
    it->second.label = label;
    it->second.resolveAt = now + milliseconds(150);
  }
  Instance& in = it->second;
  if (r.type == dns::typePtr) {
    if (!in.hasSrv) in.expires = now + std::chrono::seconds(std::min<uint32_t>(r.ttl, 4500));
    return;
  }
  if (in.owner == 0) {
    in.owner = from;
    ++perOwner[from];
  }
  const uint32_t ttl = std::min<uint32_t>(r.ttl, 4500);
  if (r.type == dns::typeSrv) {
    in.srv = r;
    in.hasSrv = true;
    in.received = now;
    in.expires = now + std::chrono::seconds(ttl);
    const auto life = std::chrono::duration_cast<milliseconds>(std::chrono::seconds(ttl));
    const double jitter = std::uniform_real_distribution<double>(0, 0.02)(random);
    const double points[] = {0.80, 0.85, 0.90, 0.95};
    for (int i = 0; i < 4; ++i)
      in.refresh[i] = now + milliseconds(static_cast<long long>(life.count() * (points[i] + jitter)));
    in.stage = 0;
  } else {
    in.txt = r;
    in.hasTxt = true;
  }
  relist(in);
}

void LanQuerier::take(const DnsMessage& m, const sockaddr_in& from, Clock::time_point now) {
  if (!m.isResponse()) {
    // Only a query answered by multicast answers us too (§7.3).
    if (ntohs(from.sin_port) == ServiceRecords::port) sawQuery(m, now);
    return;
  }
  // Answers first, so a PTR introduces the instance its SRV then fills.
  for (const auto* section : {&m.answers, &m.additionals})
    for (const DnsRecord& r : *section)
      if (r.type == dns::typePtr || r.type == dns::typeA) takeRecord(r, from.sin_addr.s_addr, now);
  for (const auto* section : {&m.answers, &m.additionals})
    for (const DnsRecord& r : *section)
      if (r.type != dns::typePtr && r.type != dns::typeA) takeRecord(r, from.sin_addr.s_addr, now);
}

void LanQuerier::scheduleNextBrowse(Clock::time_point now) {
  // Finders in step would all ask at the same instant, none hearing
  // another first: a random 20-120 ms lets the first one ask for all (§5.2).
  nextBrowse = now + browseInterval + milliseconds(std::uniform_int_distribution<int>(20, 120)(random));
  browseInterval = std::min<Clock::duration>(browseInterval * 2, maxBrowseInterval);
}

void LanQuerier::sawQuery(const DnsMessage& query, Clock::time_point now) {
  // §7.3: another querier asked our question, listing no answer we would
  // not list ourselves, so its answers serve us: ours counts as sent. Seen
  // anywhere in the second half of our wait (browseInterval is the wait
  // after it), not only just before it ends, so finders that started apart
  // soon ask in step, one for all.
  bool browseCovered = !browseNames.empty();
  for (const DnsName& b : browseNames) {
    bool asked = false;
    for (const DnsQuestion& q : query.questions)
      asked = asked || (!q.unicastResponse && (q.type == dns::typePtr || q.type == dns::typeAny) &&
                        sameName(q.name, b));
    if (!asked) {
      browseCovered = false;
      break;
    }
  }
  for (const DnsRecord& k : query.answers) {
    if (!browseCovered) break;
    if (k.type != dns::typePtr) continue;
    std::string label;
    auto it =
        ServiceRecords::instanceLabel(k.target, label) ? instances.find(lowerText(label)) : instances.end();
    // One we hold with more than half its TTL left, as our own list would.
    browseCovered = it != instances.end() && it->second.hasSrv &&
                    it->second.expires - now >= (it->second.expires - it->second.received) / 2;
  }
  // Never our first query: it goes with the plain one-shot that every
  // responder answers at once, and answers to the other's question may
  // have left before we listened (a record is multicast once a second).
  if (browseCovered && browseInterval > std::chrono::seconds(1) && nextBrowse - now <= browseInterval / 4)
    scheduleNextBrowse(now);
  for (const DnsQuestion& q : query.questions) {
    if (q.unicastResponse || (q.type != dns::typeSrv && q.type != dns::typeAny)) continue;
    std::string label;
    if (!ServiceRecords::instanceLabel(q.name, label)) continue;
    auto it = instances.find(lowerText(label));
    if (it == instances.end()) continue;
    Instance& in = it->second;
    bool known = false;
    for (const DnsRecord& k : query.answers) known = known || k.sameData(in.srv);
    if (!known && in.stage < 4 && in.refresh[in.stage] - now < std::chrono::seconds(1)) ++in.stage;
  }
}

void LanQuerier::sendQuery(DnsMessage& query, bool toMulticast, bool toUnicastHosts) {
  std::vector<uint8_t> bytes;
  if (!query.encode(bytes)) return;
  if (multicast && toMulticast) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(ServiceRecords::port);
    to.sin_addr = ServiceRecords::group();
    for (const in_addr& a : interfaces) {
      try {
        multicast->setMulticastInterface(a);
      } catch (const std::system_error&) {
        continue;
      }
      multicast->send(to, bytes.data(), bytes.size());
    }
    lastSent = bytes;
  }
  if (toUnicastHosts && unicast) {
    // Plain DNS from another port: each answers by unicast (§6.7).
    query.id = static_cast<uint16_t>(random() | 1);
    if (query.encode(bytes))
      for (const sockaddr_in& t : unicastTargets) unicast->send(t, bytes.data(), bytes.size());
  }
}

void LanQuerier::sendBrowse(Clock::time_point now) {
  DnsMessage query;
  for (const DnsName& b : browseNames) {
    DnsQuestion q;
    q.name = b;
    q.type = dns::typePtr;
    query.questions.push_back(q);
  }
  size_t estimate = 12;
  for (const DnsQuestion& q : query.questions) estimate += nameText(q.name).size() + 6;
  for (const auto& [key, in] : instances) {
    if (!in.hasSrv) continue;
    const auto left = std::chrono::duration_cast<std::chrono::seconds>(in.expires - now);
    if (in.expires - now < (in.expires - in.received) / 2) continue;
    DnsRecord k;
    k.type = dns::typePtr;
    k.ttl = static_cast<uint32_t>(left.count());
    k.target = in.srv.name;
    for (const DnsName& b : browseNames) {
      k.name = b;
      // Compressed: the owner name and the target's type part are pointers.
      const size_t size = 2 + 10 + 1 + in.label.size() + 2;
      if (estimate + size > datagramBytes) {
        // §7.2: the rest follows in further packets, TC on all but the last.
        query.flags |= dns::flagTruncated;
        sendQuery(query, true, false);
        query = DnsMessage();
        estimate = 12;
      }
      query.answers.push_back(k);
      estimate += size;
    }
  }
  sendQuery(query, true, false);
}

void LanQuerier::sendRefresh(Clock::time_point now) {
  DnsMessage query;
  size_t estimate = 12;
  auto ask = [&](const Instance& in) {
    for (uint16_t type : {dns::typeSrv, dns::typeTxt}) {
      DnsQuestion q;
      q.name = ServiceRecords::instance(in.label);
      q.type = type;
      const size_t size = nameText(q.name).size() + 6;
      if (estimate + size > datagramBytes) {
        sendQuery(query, true, true);
        query = DnsMessage();
        estimate = 12;
      }
      query.questions.push_back(q);
      estimate += size;
    }
  };
  bool any = false;
  for (auto& [key, in] : instances)
    if (in.hasSrv && in.stage < 4 && in.refresh[in.stage] <= now) any = true;
  for (auto& [key, in] : instances) {
    if (!in.hasSrv) {
      if (in.resolveTries < 3 && in.resolveAt <= now) {
        ask(in);
        ++in.resolveTries;
        in.resolveAt = now + std::chrono::seconds(1);
      }
      continue;
    }
    if (in.stage >= 4) continue;
    const bool due = in.refresh[in.stage] <= now;
    // Those nearly due come along, so one query serves several.
    const bool nearly =
        any && in.stage == 0 && now - in.received >= (in.expires - in.received) * batchFraction;
    if (!due && !nearly) continue;
    ask(in);
    while (in.stage < 4 && in.refresh[in.stage] <= now + milliseconds(500)) ++in.stage;
    if (nearly && !due) in.stage = 1;
  }
  if (!query.questions.empty()) sendQuery(query, true, true);
}

LanQuerier::Clock::time_point LanQuerier::nextWork() const {
  Clock::time_point next = nextBrowse;
  if (!unicastTargets.empty()) next = std::min(next, nextUnicast);
  for (const auto& [key, in] : instances) {
    next = std::min(next, in.expires);
    if (in.hasSrv && in.stage < 4) next = std::min(next, in.refresh[in.stage]);
    if (!in.hasSrv && in.resolveTries < 3) next = std::min(next, in.resolveAt);
  }
  return next;
}

void LanQuerier::run() {
  std::vector<uint8_t> datagram(dns::maxMessageBytes);
  DnsMessage message;
  int timeoutMs = 0;
  for (;;) {
    pollfd fds[3];
    nfds_t n = 0;
    fds[n++] = {wakeRead.get(), POLLIN, 0};
    if (multicast) fds[n++] = {multicast->fd(), POLLIN, 0};
    if (unicast) fds[n++] = {unicast->fd(), POLLIN, 0};
    if (::poll(fds, n, timeoutMs) < 0 && errno != EINTR)
      throw std::system_error(errno, std::generic_category(), "cannot wait for answers");
    if (fds[0].revents != 0) {
      // A byte wakes the thread for new work; the end of the pipe stops it.
      char drain[64];
      if (::read(wakeRead.get(), drain, sizeof drain) == 0) return;
    }
    std::lock_guard<std::mutex> lock(mutex);
    const Clock::time_point now = Clock::now();
    for (UdpSocket* s : {multicast.get(), unicast.get()}) {
      if (s == nullptr) continue;
      sockaddr_in from{};
      ptrdiff_t bytes;
      for (int i = 0;
           i < maxDatagramsPerWake && (bytes = s->receive(datagram.data(), datagram.size(), from)) >= 0;
           ++i) {
        // Our own query, looped back: not another querier's.
        if (static_cast<size_t>(bytes) == lastSent.size() &&
            std::memcmp(datagram.data(), lastSent.data(), lastSent.size()) == 0)
          continue;
        if (DnsMessage::parse(datagram.data(), static_cast<size_t>(bytes), message)) take(message, from, now);
      }
    }
    if (multicast && now >= nextBrowse) {
      if (browseInterval == std::chrono::seconds(1)) {
        // The first time also as a plain DNS query from another port
        // (§5.1, §6.7): every responder answers it by unicast at once, even
        // one that multicast its records less than a second ago, which §6
        // would make the multicast answer wait for.
        DnsMessage oneShot;
        for (const DnsName& b : browseNames) oneShot.questions.push_back({b, dns::typePtr, false});
        std::vector<uint8_t> bytes;
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(ServiceRecords::port);
        to.sin_addr = ServiceRecords::group();
        oneShot.id = static_cast<uint16_t>(random() | 1);
        if (oneShot.encode(bytes))
          for (const in_addr& a : interfaces) {
            try {
              unicast->setMulticastInterface(a);
            } catch (const std::system_error&) {
              continue;
            }
            unicast->send(to, bytes.data(), bytes.size());
          }
      }
      sendBrowse(now);
      scheduleNextBrowse(now);
    }
    if (!unicastTargets.empty() && now >= nextUnicast) {
      DnsMessage query;
      for (const DnsName& b : browseNames) query.questions.push_back({b, dns::typePtr, false});
      sendQuery(query, false, true);
      nextUnicast = now + unicastInterval;
    }
    sendRefresh(now);
    std::vector<std::string> expired;
    for (const auto& [key, in] : instances)
      if (in.expires <= now || (!in.hasSrv && in.resolveTries >= 3 && in.resolveAt <= now))
        expired.push_back(key);
    for (const std::string& key : expired) drop(key);
    const auto ms = std::chrono::duration_cast<milliseconds>(nextWork() - Clock::now()).count() + 1;
    timeoutMs = static_cast<int>(std::clamp<long long>(ms, 0, 1000));
  }
}

}  // namespace kestrel::ndi::discovery
