#include "LanQuerier.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "DnsPacker.h"
#include "Loopback.h"
#include "Report.h"
#include "ServiceRecords.h"
#include "Settings.h"
#include "SourceUrl.h"
#include "ThreadStart.h"

namespace kestrel::ndi::discovery {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr int receiveBufferBytes = 4 << 20;
// Datagrams read at each wake, half for each socket; the rest wait for
// the next wake (poll returns at once), after this one's sending.
constexpr size_t maxDatagramsPerWake = 64;
// Unicast hosts answer with TTL 10 (RFC 6762 §6.7); asked well within it,
// and often enough that a source still probing when first asked shows soon.
constexpr auto unicastInterval = seconds(1);
// An instance whose refresh is due within this joins a refresh query sent now.
constexpr double batchFraction = 0.70;
// Refresh points of a TTL and the random part added to each (§5.2).
constexpr double refreshFractions[LanQuerier::refreshPoints] = {0.80, 0.85, 0.90, 0.95};
constexpr double refreshJitter = 0.02;
// Refresh points this close together are asked once.
constexpr auto refreshMerge = milliseconds(500);
// A TTL beyond this (75 minutes, RFC 6762 §10's longest) is taken as this.
constexpr uint32_t maxTtlSeconds = 4500;
// A browse answer's instance is asked for its SRV and TXT this long after,
// unless they came along, at most resolveTries times a resolveRetry apart.
constexpr auto resolveDelay = milliseconds(150);
constexpr int resolveTries = 3;
constexpr auto resolveRetry = seconds(1);
// Passive observation: an unreachable instance has this long to answer,
// asked at once and then every unreachableSpacing.
constexpr auto unreachableGrace = seconds(1);
constexpr auto unreachableSpacing = milliseconds(250);
// Contested names said one by one; beyond, once that more are not.
constexpr size_t maxContestsReported = 16;
// A goodbye takes effect this long after it is heard (§10.1).
constexpr auto goodbyeGrace = seconds(1);
// §7.3: another's question counts for an instance of ours due this soon.
constexpr auto duplicateWindow = seconds(1);
// Finders in step would all ask at the same instant, none hearing another
// first: a random wait lets the first one ask for all (§5.2).
constexpr int browseJitterMinMs = 20, browseJitterMaxMs = 120;
// The poll never sleeps longer, so a stop or new work is never far off.
constexpr int maxSleepMs = 1000;

std::mutex sharedMutex;
std::weak_ptr<LanQuerier> sharedQuerier;
pid_t sharedPid = 0;  // of the process that started it

}  // namespace

std::shared_ptr<LanQuerier> LanQuerier::shared() {
  std::lock_guard<std::mutex> lock(sharedMutex);
  // A child of fork() inherits the object but not its thread: it starts its own.
  auto querier = sharedPid == ::getpid() ? sharedQuerier.lock() : nullptr;
  if (!querier) {
    querier = std::make_shared<LanQuerier>(Settings::get().lanInterfaces);
    sharedQuerier = querier;
    sharedPid = ::getpid();
  }
  return querier;
}

bool LanQuerier::Instance::fresh(Clock::time_point now) const {
  return hasSrv && expires - now >= (expires - received) / 2;
}

LanQuerier::LanQuerier(const std::vector<in_addr>& lanInterfaces)
    : interfaces(lanInterfaces), onLink(lanInterfaces), random(std::random_device{}()) {
  if (!interfaces.empty()) {
    multicast = std::make_unique<UdpSocket>();
    // Bound to the group, not to any address: unicast to port 5353 of this
    // host is for the responders sharing the port, never for a finder.
    multicast->bind(ServiceRecords::group(), ServiceRecords::port, true);
    multicast->growReceiveBuffer(receiveBufferBytes);
    for (const in_addr& a : interfaces) multicast->joinGroup(ServiceRecords::group(), a);
  }
  // For the unicast hosts and the one-shot query of a new question.
  unicast = std::make_unique<UdpSocket>();
  in_addr any{};
  any.s_addr = htonl(INADDR_ANY);
  unicast->bind(any, 0, false);
  unicast->growReceiveBuffer(receiveBufferBytes);
  thread = startThread("LAN querier", [this] { run(); });
}

LanQuerier::~LanQuerier() {
  wake.close();
  if (thread.joinable()) thread.join();
}

std::shared_ptr<LanInterest> LanQuerier::follow(const std::string& groups, bool anyGroup,
                                                const std::vector<std::string>& hosts) {
  auto interest = std::make_shared<LanInterest>();
  std::vector<DnsName> names;
  if (anyGroup) {
    names.push_back(ServiceRecords::serviceType());
  } else {
    for (const std::string& g : ServiceRecords::splitGroups(groups)) {
      DnsName name = g == "public" ? ServiceRecords::serviceType() : ServiceRecords::subtype(g);
      if (!name.empty()) names.push_back(name);
    }
  }
  // Resolved before the lock: it may block.
  for (const std::string& host : hosts) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || found == nullptr) continue;
    interest->hosts.push_back(reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr.s_addr);
    ::freeaddrinfo(found);
  }
  {
    std::lock_guard<std::mutex> lock(mutex);
    for (const DnsName& name : names) {
      const std::string key = lowerAscii(nameText(name));
      if (std::find(interest->browseKeys.begin(), interest->browseKeys.end(), key) !=
          interest->browseKeys.end())
        continue;
      interest->browseKeys.push_back(key);
      Browse& b = browses[key];
      if (b.followers++ == 0) b.name = name;  // new: asked at once
    }
    for (uint32_t a : interest->hosts)
      if (unicastHosts[a]++ == 0) nextUnicast = Clock::time_point{};
    interests.push_back(interest);
  }
  wake.notify();
  return interest;
}

void LanQuerier::unfollow(const std::shared_ptr<LanInterest>& interest) {
  std::lock_guard<std::mutex> lock(mutex);
  auto it = std::find(interests.begin(), interests.end(), interest);
  if (it == interests.end()) return;
  interests.erase(it);
  for (const std::string& key : interest->browseKeys) {
    auto b = browses.find(key);
    if (b != browses.end() && --b->second.followers == 0) browses.erase(b);
  }
  for (uint32_t a : interest->hosts) {
    auto h = unicastHosts.find(a);
    if (h != unicastHosts.end() && --h->second == 0) unicastHosts.erase(h);
  }
}

std::string LanQuerier::reachableUrl(const std::string& url, in_addr from) {
  SourceUrl parsed = SourceUrl::parse(url);
  bool replaced = false;
  for (sockaddr_in& peer : parsed.tcp)
    if (isLoopback(peer)) {
      peer.sin_addr = from;
      replaced = true;
    }
  return replaced ? parsed.text() : url;
}

std::array<uint8_t, 16> LanQuerier::boundToHost(std::array<uint8_t, 16> id, uint32_t owner) {
  for (size_t i = 0; i < sizeof owner; ++i) id[i] ^= reinterpret_cast<const uint8_t*>(&owner)[i];
  return id;
}

void LanQuerier::changed() {
  for (const auto& interest : interests) interest->changed.notify();
}

void LanQuerier::snapshot(LanInterest& interest, std::vector<SourceRecord>& out) {
  interest.changed.drain();
  std::lock_guard<std::mutex> lock(mutex);
  out.clear();
  for (const auto& [key, in] : instances) {
    if (!in.listed) continue;
    SourceRecord r;
    r.displayName = in.label;
    r.url = in.url;
    r.lanScope = true;
    r.publisher = {PeerIdentity::Where::remoteHost, in.owner};
    std::string value;
    if (!(ServiceRecords::txtValue(in.txt.texts, "id", value) && ServiceRecords::parseId(value, r.id)))
      for (size_t i = 0; i < key.size(); ++i)
        r.id[i % r.id.size()] = static_cast<uint8_t>(r.id[i % r.id.size()] * 31 + key[i]);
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
  std::shared_ptr<LanQuerier> q;
  {
    std::lock_guard<std::mutex> lock(sharedMutex);
    if (sharedPid == ::getpid()) q = sharedQuerier.lock();
  }
  if (!q) return;
  {
    std::lock_guard<std::mutex> lock(q->mutex);
    const Clock::time_point now = Clock::now();
    for (auto& [key, in] : q->instances) {
      if (!in.listed || in.url != url || in.expires <= now + unreachableGrace) continue;
      for (size_t i = 0; i < refreshPoints; ++i) in.refresh[i] = now + unreachableSpacing * i;
      in.stage = 0;
      in.expires = now + unreachableGrace;
    }
  }
  q->wake.notify();
}

void LanQuerier::goodbye(Instance& in, Clock::time_point now) {
  if (in.expires <= now + goodbyeGrace) return;  // already going
  in.expires = now + goodbyeGrace;
  if (in.hasSrv) {
    in.refresh.fill(now);
    in.stage = 0;
  }
}

void LanQuerier::contest(Instance& in, const DnsRecord& r, uint32_t from, uint32_t via,
                         Clock::time_point now) {
  // By another interface: the holder's host on two of our networks, most
  // likely; the first address keeps it.
  if ((r.type != dns::typeSrv && r.type != dns::typeTxt) || via != in.ownerVia) return;
  if (r.ttl == 0) {
    // The rival's goodbye ends its claim; another's changes nothing.
    if (from == in.rival) {
      in.rival = 0;
      relist(in);
    }
    return;
  }
  // A third address waits until the rival has been silent for long.
  if (in.rival != 0 && in.rival != from && now - in.rivalHeard <= contestQuiet) return;
  if (in.rival != from) {
    in.rival = from;
    in.rivalHasSrv = in.rivalHasTxt = false;
    in.nextContestQuery = now;
    in_addr a{}, b{};
    a.s_addr = in.owner;
    b.s_addr = from;
    std::string first = inet_ntoa(a);
    if (contestsReported < maxContestsReported)
      report::line("LAN source \"" + in.label + "\" is claimed by " + first + " and " + inet_ntoa(b) +
                   "; listed under neither until one gives way");
    else if (contestsReported == maxContestsReported)
      report::line("more LAN sources are claimed by two hosts; they are not listed and not said");
    ++contestsReported;
  }
  in.rivalHeard = now;
  if (r.type == dns::typeSrv) {
    in.rivalSrv = r;
    in.rivalHasSrv = true;
  } else {
    in.rivalTxt = r;
    in.rivalHasTxt = true;
  }
  if (now - in.ownerHeard > contestQuiet && in.rivalHasSrv) {
    // The owner silent for long: the rival takes its place, its records
    // taken as the owner's.
    auto o = perOwner.find(in.owner);
    if (o != perOwner.end() && --o->second == 0) perOwner.erase(o);
    in.owner = 0;
    in.rival = 0;
    in.hasTxt = false;
    const DnsRecord srv = in.rivalSrv, txt = in.rivalTxt;
    const bool hasTxt = in.rivalHasTxt;
    takeRecord(srv, from, via, now);
    if (hasTxt) takeRecord(txt, from, via, now);
    return;
  }
  relist(in);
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

namespace {

std::string hostKey(const DnsName& host, uint32_t owner) {
  return lowerAscii(nameText(host)) + '\0' + std::to_string(owner);
}

}  // namespace

void LanQuerier::relist(Instance& in) {
  if (!in.hasSrv) return;
  if (in.rival != 0 || Clock::now() < in.listAt) {
    if (in.listed) changed();
    in.listed = false;
    return;
  }
  in_addr from{};
  from.s_addr = in.owner;
  std::string url, value;
  if (in.hasTxt && ServiceRecords::txtValue(in.txt.texts, "url", value) && !value.empty()) {
    url = reachableUrl(value, from);
  } else {
    // Another implementation's instance: its SRV's host and port.
    auto a = hostAddresses.find(hostKey(in.srv.target, in.owner));
    SourceUrl made;
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_addr.s_addr = a != hostAddresses.end() ? a->second : in.owner;
    peer.sin_port = htons(in.srv.port);
    made.tcp.push_back(peer);
    url = made.text();
  }
  if (!in.listed || url != in.url) changed();
  in.url = url;
  in.listed = true;
}

bool LanQuerier::browsed(const DnsName& name) const {
  for (const auto& [key, b] : browses)
    if (sameName(name, b.name)) return true;
  return false;
}

void LanQuerier::takeRecord(const DnsRecord& r, uint32_t from, uint32_t via, Clock::time_point now) {
  if (r.type == dns::typeA && r.data.size() == sizeof(uint32_t)) {
    uint32_t address;
    std::memcpy(&address, r.data.data(), sizeof address);
    const std::string key = hostKey(r.name, from);
    if (hostAddresses.size() < maxInstances || hostAddresses.count(key)) hostAddresses[key] = address;
    return;
  }
  std::string label;
  if (r.type == dns::typePtr) {
    if (!browsed(r.name) || !ServiceRecords::instanceLabel(r.target, label)) return;
  } else if (r.type == dns::typeSrv || r.type == dns::typeTxt) {
    if (!ServiceRecords::instanceLabel(r.name, label)) return;
  } else {
    return;
  }
  const std::string key = lowerAscii(label);
  auto it = instances.find(key);
  if (it != instances.end() && it->second.owner != 0 && it->second.owner != from) {
    contest(it->second, r, from, via, now);
    return;
  }
  if (r.ttl == 0) {
    // A goodbye, from the address that answered for it, or spoofed with
    // it: kept for a second of grace (§10.1) and asked for once, so the
    // holder's answer keeps it.
    if (it != instances.end()) goodbye(it->second, now);
    return;
  }
  if (it == instances.end()) {
    // Only a browse answer introduces an instance: SRV and TXT alone may be
    // another group's, answered to another finder.
    if (r.type != dns::typePtr || !admit(from)) return;
    it = instances.emplace(key, Instance{}).first;
    it->second.label = label;
    it->second.resolveAt = now + resolveDelay;
  }
  Instance& in = it->second;
  const uint32_t ttl = std::min(r.ttl, maxTtlSeconds);
  if (r.type == dns::typePtr) {
    if (!in.hasSrv) in.expires = now + seconds(ttl);
    return;
  }
  if (in.owner == 0) {
    in.owner = from;
    in.ownerVia = via;
    ++perOwner[from];
    in.listAt = now + newcomerHold;
  }
  in.ownerHeard = now;
  // The rival silent for long: the owner's records settle the contest.
  if (in.rival != 0 && now - in.rivalHeard > contestQuiet) in.rival = 0;
  if (r.type == dns::typeSrv) {
    in.srv = r;
    in.hasSrv = true;
    in.received = now;
    in.expires = now + seconds(ttl);
    const auto life = std::chrono::duration_cast<milliseconds>(seconds(ttl));
    const double jitter = std::uniform_real_distribution<double>(0, refreshJitter)(random);
    for (size_t i = 0; i < refreshPoints; ++i)
      in.refresh[i] =
          now + milliseconds(static_cast<long long>(life.count() * (refreshFractions[i] + jitter)));
    in.stage = 0;
  } else {
    in.txt = r;
    in.hasTxt = true;
  }
  relist(in);
}

void LanQuerier::take(const DnsMessage& m, const sockaddr_in& from, bool unicast, uint32_t via,
                      Clock::time_point now) {
  if (!m.isResponse()) {
    if (unicast) return;
    // Only a query answered by multicast answers us too (§7.3).
    if (ntohs(from.sin_port) == ServiceRecords::port) sawQuery(m, now);
    return;
  }
  // Answers first, so a PTR introduces the instance its SRV then fills.
  for (const auto* section : {&m.answers, &m.additionals})
    for (const DnsRecord& r : *section)
      if (r.type == dns::typePtr || r.type == dns::typeA) takeRecord(r, from.sin_addr.s_addr, via, now);
  for (const auto* section : {&m.answers, &m.additionals})
    for (const DnsRecord& r : *section)
      if (r.type != dns::typePtr && r.type != dns::typeA) takeRecord(r, from.sin_addr.s_addr, via, now);
}

void LanQuerier::scheduleNextBrowse(Browse& b, Clock::time_point now) {
  b.next = now + b.interval +
           milliseconds(std::uniform_int_distribution<int>(browseJitterMinMs, browseJitterMaxMs)(random));
  b.interval = std::min<Clock::duration>(b.interval * 2, maxBrowseInterval);
}

void LanQuerier::sawQuery(const DnsMessage& query, Clock::time_point now) {
  // §7.3: another querier asked one of our questions, listing no answer to
  // it we would not list ourselves, so its answers serve us: ours counts as
  // sent. Seen anywhere in the second half of our wait (the interval is the
  // wait after it), not only just before it ends, so finders that started
  // apart soon ask in step, one for all.
  for (auto& [key, b] : browses) {
    bool asked = false;
    for (const DnsQuestion& q : query.questions)
      asked = asked || (!q.unicastResponse && (q.type == dns::typePtr || q.type == dns::typeAny) &&
                        sameName(q.name, b.name));
    bool covered = asked;
    for (const DnsRecord& k : query.answers) {
      if (!covered) break;
      if (k.type != dns::typePtr || !sameName(k.name, b.name)) continue;
      std::string label;
      auto it = ServiceRecords::instanceLabel(k.target, label) ? instances.find(lowerAscii(label))
                                                               : instances.end();
      covered = it != instances.end() && it->second.fresh(now);
    }
    // Never our first query: it goes with the plain one-shot that every
    // responder answers at once, and answers to the other's question may
    // have left before we listened (a record is multicast once a second).
    if (covered && b.interval > firstBrowseInterval && b.next - now <= b.interval / 4)
      scheduleNextBrowse(b, now);
  }
  for (const DnsQuestion& q : query.questions) {
    if (q.unicastResponse || (q.type != dns::typeSrv && q.type != dns::typeAny)) continue;
    std::string label;
    if (!ServiceRecords::instanceLabel(q.name, label)) continue;
    auto it = instances.find(lowerAscii(label));
    if (it == instances.end()) continue;
    Instance& in = it->second;
    bool known = false;
    for (const DnsRecord& k : query.answers) known = known || k.sameData(in.srv);
    if (!known && in.refreshing() && in.refresh[in.stage] - now < duplicateWindow) ++in.stage;
  }
}

void LanQuerier::sendQuery(DnsMessage& query, const std::vector<uint8_t>& bytes, bool toMulticast,
                           bool toUnicastHosts) {
  if (multicast && toMulticast) {
    for (const in_addr& a : interfaces) multicast->sendVia(a, ServiceRecords::groupEndpoint(), bytes);
    lastSent = bytes;
  }
  if (toUnicastHosts && !unicastHosts.empty()) {
    // Plain DNS from another port: each answers by unicast (§6.7).
    query.id = static_cast<uint16_t>(random() | 1);
    std::vector<uint8_t> plain;
    if (!query.encode(plain)) return;
    for (const auto& [address, followers] : unicastHosts) {
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_port = htons(ServiceRecords::port);
      to.sin_addr.s_addr = address;
      unicast->send(to, plain.data(), plain.size());
    }
  }
}

void LanQuerier::sendBrowses(Clock::time_point now) {
  std::vector<Browse*> due;
  for (auto& [key, b] : browses)
    if (b.next <= now) due.push_back(&b);
  if (due.empty()) return;
  DnsMessage questions, oneShot;
  for (Browse* b : due) {
    questions.questions.push_back({b->name, dns::typePtr, false});
    // A new question also goes as a plain DNS query from another port
    // (§5.1, §6.7): every responder answers it by unicast at once, even one
    // that multicast its records less than a second ago, which §6 would
    // make the multicast answer wait for.
    if (b->interval == firstBrowseInterval) oneShot.questions.push_back({b->name, dns::typePtr, false});
  }
  std::vector<uint8_t> bytes;
  oneShot.id = static_cast<uint16_t>(random() | 1);
  if (!oneShot.questions.empty() && oneShot.encode(bytes))
    for (const in_addr& a : interfaces) unicast->sendVia(a, ServiceRecords::groupEndpoint(), bytes);
  // §7.2: known answers beyond one packet follow in further packets, TC on
  // all but the last.
  DnsPacker packer(questions, DnsMessage(), dns::flagTruncated,
                   [&](DnsMessage& m, const std::vector<uint8_t>& b) { sendQuery(m, b, true, false); });
  for (const auto& [key, in] : instances) {
    if (!in.fresh(now)) continue;
    DnsRecord k;
    k.type = dns::typePtr;
    k.ttl = static_cast<uint32_t>(std::chrono::duration_cast<seconds>(in.expires - now).count());
    k.target = in.srv.name;
    for (Browse* b : due) {
      k.name = b->name;
      packer.answer(k);
    }
  }
  packer.finish();
  for (Browse* b : due) scheduleNextBrowse(*b, now);
}

void LanQuerier::sendUnicastBrowse(Clock::time_point now) {
  if (unicastHosts.empty() || now < nextUnicast) return;
  DnsMessage query;
  for (const auto& [key, b] : browses) query.questions.push_back({b.name, dns::typePtr, false});
  std::vector<uint8_t> bytes;
  if (query.encode(bytes)) sendQuery(query, bytes, false, true);
  nextUnicast = now + unicastInterval;
}

void LanQuerier::sendRefresh(Clock::time_point now) {
  DnsPacker packer(DnsMessage(), DnsMessage(), 0,
                   [&](DnsMessage& m, const std::vector<uint8_t>& b) { sendQuery(m, b, true, true); });
  auto ask = [&](const Instance& in) {
    for (uint16_t type : {dns::typeSrv, dns::typeTxt})
      packer.question({ServiceRecords::instance(in.label), type, false});
  };
  bool any = false;
  for (auto& [key, in] : instances)
    if (in.refreshing() && in.refresh[in.stage] <= now) any = true;
  for (auto& [key, in] : instances) {
    // Contested: both sides asked to answer, so the one gone is told apart.
    if (in.rival != 0 && in.nextContestQuery <= now) {
      ask(in);
      in.nextContestQuery = now + contestQuery;
    }
    if (!in.hasSrv) {
      if (in.resolveTries < resolveTries && in.resolveAt <= now) {
        ask(in);
        ++in.resolveTries;
        in.resolveAt = now + resolveRetry;
      }
      continue;
    }
    if (!in.refreshing()) continue;
    const bool due = in.refresh[in.stage] <= now;
    // Those nearly due come along, so one query serves several.
    const bool nearly =
        any && in.stage == 0 && now - in.received >= (in.expires - in.received) * batchFraction;
    if (!due && !nearly) continue;
    ask(in);
    while (in.refreshing() && in.refresh[in.stage] <= now + refreshMerge) ++in.stage;
    if (nearly && !due) in.stage = 1;
  }
  packer.finish();
}

LanQuerier::Clock::time_point LanQuerier::nextWork() const {
  Clock::time_point next = Clock::time_point::max();
  if (multicast)
    for (const auto& [key, b] : browses) next = std::min(next, b.next);
  if (!unicastHosts.empty()) next = std::min(next, nextUnicast);
  for (const auto& [key, in] : instances) {
    next = std::min(next, in.expires);
    if (in.refreshing()) next = std::min(next, in.refresh[in.stage]);
    if (in.rival != 0) next = std::min(next, in.nextContestQuery);
    if (in.hasSrv && !in.listed && in.rival == 0) next = std::min(next, in.listAt);
    if (!in.hasSrv && in.resolveTries < resolveTries) next = std::min(next, in.resolveAt);
  }
  return next;
}

void LanQuerier::run() {
  std::vector<uint8_t> datagram(dns::maxMessageBytes);
  // Read and parsed before the lock, so a snapshot never waits on parsing.
  struct Received {
    DnsMessage message;
    sockaddr_in from;
    bool unicast, onLink;
    uint32_t via;
  };
  std::vector<Received> received(maxDatagramsPerWake);
  int timeoutMs = 0;
  for (;;) {
    pollfd fds[3];
    nfds_t n = 0;
    fds[n++] = {wake.readFd(), POLLIN, 0};
    if (multicast) fds[n++] = {multicast->fd(), POLLIN, 0};
    fds[n++] = {unicast->fd(), POLLIN, 0};
    if (::poll(fds, n, timeoutMs) < 0 && errno != EINTR)
      throw std::system_error(errno, std::generic_category(), "cannot wait for answers");
    // A byte wakes the thread for new work; the end of the pipe stops it.
    if (fds[0].revents != 0 && !wake.drain()) return;
    size_t count = 0;
    for (UdpSocket* s : {multicast.get(), unicast.get()}) {
      if (s == nullptr) continue;
      // Each socket has its share of the wake: a flood on one never starves the other.
      const size_t end = count + maxDatagramsPerWake / 2;
      ptrdiff_t bytes = -1;
      in_addr local{};
      while (count < end &&
             (bytes = s->receive(datagram.data(), datagram.size(), received[count].from, local)) >= 0) {
        Received& r = received[count];
        r.unicast = s == unicast.get();
        r.via = local.s_addr;
        r.onLink = !interfaces.empty() && onLink.contains(local, r.from.sin_addr);
        // Off the link by multicast: nothing to ask about (a unicast host
        // answering our own port is told apart under the lock).
        if (!r.onLink && !r.unicast) continue;
        // Our own query, looped back: not another querier's.
        if (static_cast<size_t>(bytes) == lastSent.size() &&
            std::memcmp(datagram.data(), lastSent.data(), lastSent.size()) == 0)
          continue;
        if (DnsMessage::parse(datagram.data(), static_cast<size_t>(bytes), r.message)) ++count;
      }
    }
    std::lock_guard<std::mutex> lock(mutex);
    const Clock::time_point now = Clock::now();
    for (size_t i = 0; i < count; ++i) {
      const Received& r = received[i];
      // Off the link, only a unicast host we ask answers our own port.
      if (r.onLink || unicastHosts.count(r.from.sin_addr.s_addr))
        take(r.message, r.from, r.unicast, r.via, now);
    }
    if (multicast) sendBrowses(now);
    sendUnicastBrowse(now);
    sendRefresh(now);
    for (auto& [key, in] : instances)
      if (in.hasSrv && !in.listed && in.rival == 0 && in.listAt <= now) relist(in);
    std::vector<std::string> expired;
    for (const auto& [key, in] : instances)
      if (in.expires <= now || (!in.hasSrv && in.resolveTries >= resolveTries && in.resolveAt <= now))
        expired.push_back(key);
    for (const std::string& key : expired) drop(key);
    const Clock::time_point next = nextWork();
    const long long ms = next == Clock::time_point::max()
                             ? maxSleepMs
                             : std::chrono::duration_cast<milliseconds>(next - Clock::now()).count() + 1;
    timeoutMs = static_cast<int>(std::clamp<long long>(ms, 0, maxSleepMs));
  }
}

}  // namespace kestrel::ndi::discovery
