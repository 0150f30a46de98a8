/*
 * A background thread polls the zone's SOA serial and, when it differs from the last one acted on,
 * reads the service's PTR list and brings the instances map in line with it. An instance goes from
 * pending to parsed or refused once its SRV, TXT and A records are looked up, by the thread while
 * someone follows or by resolve on demand. A signal on changedPipe tells readers to call snapshot
 * for the parsed ones. The mutex is released before the DNS server is asked, so each result is
 * stored by finding its key again, the entry perhaps being gone by then.
 */
#include "ZoneBrowser.h"

#include <arpa/inet.h>

#include <random>
#include <set>

#include "LanQuerier.h"
#include "ServiceRecords.h"
#include "Settings.h"
#include "ThreadStart.h"
#include "ZoneRecords.h"

namespace kestrel::ndi::unicast {

using discovery::DnsMessage;
using discovery::DnsName;
using discovery::DnsRecord;
using discovery::ServiceRecords;
using discovery::SourceRecord;
namespace dns = discovery::dns;

namespace {

constexpr uint16_t typeSoa = 6;
constexpr unsigned rcodeNxDomain = 3;

// The SOA serial: the third field after two names in the record's data,
// which the parser keeps as read (compressed names included).
bool soaSerial(const DnsMessage& answer, const DnsName& zone, uint32_t& serial) {
  for (const DnsRecord& r : answer.answers) {
    if (r.type != typeSoa || !discovery::sameName(r.name, zone)) continue;
    const std::vector<uint8_t>& d = r.data;
    size_t at = 0;
    // A name ends at a zero byte or at a two-byte compression pointer, whose top two bits are set;
    // the pointer is stepped over, not followed. With data 02 6e 73 c0 0c, the label moves at from
    // 0 to 3 and the pointer moves it to 5, where the second name begins.
    for (int names = 0; names < 2; ++names) {
      while (at < d.size() && d[at] != 0 && (d[at] & 0xC0) != 0xC0) at += d[at] + 1u;
      if (at >= d.size()) return false;
      at += (d[at] & 0xC0) == 0xC0 ? 2 : 1;
    }
    // The serial is big-endian, so 00 00 01 02 reads as 258. Data ending before its fourth byte
    // gives no serial.
    if (at + 4 > d.size()) return false;
    serial = static_cast<uint32_t>(d[at]) << 24 | static_cast<uint32_t>(d[at + 1]) << 16 |
             static_cast<uint32_t>(d[at + 2]) << 8 | d[at + 3];
    return true;
  }
  return false;
}

}  // namespace

// DNS names match without regard to ASCII case, so "Cam-A" and "cam-a" must share one map key. The
// listing keeps the spelling the server gave.
std::string ZoneBrowser::nameKey(const DnsName& name) {
  std::string text = discovery::nameText(name);
  for (char& c : text) c = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  return text;
}

bool ZoneBrowser::listing(std::map<std::string, DnsName>& out) {
  std::lock_guard<std::mutex> lock(mutex);
  out.clear();
  for (const auto& [key, in] : instances) out.emplace(key, in.listing.name);
  // False until a PTR list has been read once, which lets a caller tell an empty zone from one not
  // yet known.
  return listed;
}

// Answers from the map when the instance is already parsed or refused, and otherwise asks the
// server in the caller's own thread.
bool ZoneBrowser::resolve(const std::string& key, Listing& out) {
  DnsName name;
  {
    std::lock_guard<std::mutex> lock(mutex);
    auto it = instances.find(key);
    if (it == instances.end() || it->second.state == State::refused) return false;
    if (it->second.state == State::parsed) {
      out = it->second.listing;
      return true;
    }
    name = it->second.listing.name;
  }
  Instance looked;
  const State state = lookUp(name, looked);
  std::lock_guard<std::mutex> lock(mutex);
  auto it = instances.find(key);
  // A pending result means the server gave no usable answer, so the stored entry stays as it was
  // and can be tried again. A key erased during the lookup is not put back.
  if (it != instances.end() && state != State::pending) {
    looked.state = state;
    it->second = looked;
  }
  out = looked.listing;
  return state == State::parsed;
}

// Copies the names out under the lock, then queries without it. Names beyond maxLookUpsPerPoll
// stay pending and are picked up by a later poll.
bool ZoneBrowser::lookUpPending() {
  std::vector<std::pair<std::string, DnsName>> pending;
  {
    std::lock_guard<std::mutex> lock(mutex);
    for (const auto& [key, in] : instances)
      if (in.state == State::pending && pending.size() < maxLookUpsPerPoll)
        pending.emplace_back(key, in.listing.name);
  }
  bool changed = false;
  for (const auto& [key, name] : pending) {
    Instance looked;
    looked.state = lookUp(name, looked);
    if (looked.state == State::pending) continue;
    std::lock_guard<std::mutex> lock(mutex);
    auto it = instances.find(key);
    if (it == instances.end()) continue;
    // A refused instance is stored but does not count as a change, since snapshot leaves it out
    // anyway.
    changed = changed || looked.state == State::parsed;
    it->second = std::move(looked);
  }
  return changed;
}

std::shared_ptr<ZoneBrowser> ZoneBrowser::shared() {
  static std::mutex made;
  // The weak pointer shares one browser, and so one polling thread, among its holders without
  // keeping it alive; after the last holder lets go, the next call makes a new one.
  static std::weak_ptr<ZoneBrowser> current;
  const Settings& settings = Settings::get();
  if (settings.dnsDomain.empty()) return nullptr;
  const DnsName domain = ZoneRecords::domainName(settings.dnsDomain);
  if (domain.empty()) return nullptr;  // the registrar says why
  std::lock_guard<std::mutex> lock(made);
  if (auto live = current.lock()) return live;
  std::vector<in_addr> own = settings.listenAddresses();
  auto browser = std::make_shared<ZoneBrowser>(domain, settings.dnsServer, own);
  current = browser;
  return browser;
}

ZoneBrowser::ZoneBrowser(DnsName domain, const sockaddr_in& server, std::vector<in_addr> ownAddresses)
    : domain(std::move(domain)), server(server), ownAddresses(std::move(ownAddresses)) {
  thread = startThread("kestrel-zonebrowse", [this] { run(); });
}

ZoneBrowser::~ZoneBrowser() {
  {
    std::lock_guard<std::mutex> lock(mutex);
    // Set under the mutex so that the thread cannot test its wait condition, miss the flag and
    // then sleep through the notification.
    stopping = true;
  }
  wake.notify_all();
  thread.join();
}

void ZoneBrowser::follow() {
  {
    std::lock_guard<std::mutex> lock(mutex);
    ++followers;
  }
  wake.notify_all();
}

void ZoneBrowser::snapshot(std::vector<SourceRecord>& out) {
  // Drained before the map is read: a change signalled after this point leaves the pipe readable
  // and brings the reader back. Draining last could swallow the signal of a change not yet copied.
  changedPipe.drain();
  std::lock_guard<std::mutex> lock(mutex);
  out.clear();
  for (const auto& [name, in] : instances)
    if (in.state == State::parsed) out.push_back(in.record);
}

bool ZoneBrowser::query(const DnsName& name, uint16_t type, DnsMessage& answer) {
  // Per thread: the browser's own thread and the registrars' checks both ask.
  thread_local std::mt19937 random(std::random_device{}());
  static report::Once unanswered;
  DnsMessage question;
  question.id = static_cast<uint16_t>(random());
  question.questions.push_back({name, type, false});
  std::vector<uint8_t> bytes;
  if (!question.encode(bytes)) return false;
  ++queries;
  std::string why;
  if (!server.ask(bytes, answer, why)) {
    unanswered.say("the DNS server " + server.serverText() + " did not answer a query for " +
                   discovery::nameText(name) + ": " + why + "; asking again every second");
    return false;
  }
  // The low four bits of the flags are the response code. NXDOMAIN counts as an answer without
  // records, so a vanished instance is refused instead of staying pending forever.
  const unsigned rcode = answer.flags & 0xF;
  return rcode == 0 || rcode == rcodeNxDomain;
}

ZoneBrowser::State ZoneBrowser::lookUp(const DnsName& name, Instance& instance) {
  SourceRecord& out = instance.record;
  // Set before any query so that a refused instance, whose listing is otherwise not filled in,
  // still has the name it needs for a later lookup.
  instance.listing.name = name;
  DnsMessage srvAnswer, txtAnswer, aAnswer;
  // Failing to get an answer leaves the instance pending; an answer that lacks what is needed
  // makes it refused. The two must stay apart, because only pending instances are looked up at
  // each poll.
  if (!query(name, dns::typeSrv, srvAnswer) || !query(name, dns::typeTxt, txtAnswer)) return State::pending;
  const DnsRecord* srv = nullptr;
  const DnsRecord* txt = nullptr;
  for (const DnsRecord& r : srvAnswer.answers)
    if (r.type == dns::typeSrv && discovery::sameName(r.name, name)) srv = &r;
  for (const DnsRecord& r : txtAnswer.answers)
    if (r.type == dns::typeTxt && discovery::sameName(r.name, name)) txt = &r;
  std::string idText;
  if (srv == nullptr || txt == nullptr || srv->port == 0) {
    unparsed.note("an instance without SRV or TXT, or with port 0; left out");
    return State::refused;
  }
  if (!ServiceRecords::txtValue(txt->texts, "id", idText) || !ServiceRecords::parseId(idText, out.id)) {
    unparsed.note("a TXT without an id of 32 hex digits; its instance left out");
    return State::refused;
  }
  if (!query(srv->target, dns::typeA, aAnswer)) return State::pending;
  std::vector<in_addr> addresses;
  // The size test guards the copy into the four-byte address. The bytes are already in network
  // order, as s_addr holds them.
  for (const DnsRecord& r : aAnswer.answers)
    if (r.type == dns::typeA && r.data.size() == 4 && discovery::sameName(r.name, srv->target)) {
      in_addr a{};
      std::copy(r.data.begin(), r.data.end(), reinterpret_cast<uint8_t*>(&a.s_addr));
      addresses.push_back(a);
    }
  if (addresses.empty()) {
    unparsed.note("an SRV host without an A record; its instance left out");
    return State::refused;
  }
  // The URL the sender gave, its loopback made the first address (as the LAN
  // makes it, so this host's own sources are recognised), kept only where it
  // names an A address at the SRV's port; else those alone.
  std::string claimed, url;
  ServiceRecords::txtValue(txt->texts, "url", claimed);
  const std::string reachable = discovery::LanQuerier::reachableUrl(claimed, addresses[0]);
  const std::string port = std::to_string(srv->port);
  auto named = [&](const std::string& item) {
    for (const in_addr& a : addresses) {
      char text[INET_ADDRSTRLEN] = {};
      ::inet_ntop(AF_INET, &a, text, sizeof text);
      if (item == std::string(text) + ":" + port) return true;
    }
    return false;
  };
  if (reachable.compare(0, 6, "tcp://") == 0 && reachable.find('/', 6) == std::string::npos) {
    for (size_t begin = 6; begin <= reachable.size();) {
      // Without a further comma, find gives npos and the end of the text is used; begin then
      // becomes size + 1 and the loop stops.
      size_t end = std::min(reachable.find(',', begin), reachable.size());
      const std::string item = reachable.substr(begin, end - begin);
      if (named(item)) url += (url.empty() ? "tcp://" : ",") + item;
      begin = end + 1;
    }
  }
  if (url.empty()) {
    for (const in_addr& a : addresses) {
      char text[INET_ADDRSTRLEN] = {};
      ::inet_ntop(AF_INET, &a, text, sizeof text);
      url += (url.empty() ? "tcp://" : ",") + std::string(text) + ":" + port;
    }
  }
  out.url = url;
  out.lanScope = true;
  out.publisher = {PeerIdentity::Where::remoteHost, addresses[0].s_addr};
  bool ownHost = false;
  for (const in_addr& a : ownAddresses) ownHost = ownHost || a.s_addr == addresses[0].s_addr;
  // As on the LAN: an id from another host counts only with its address.
  if (!ownHost) out.id = discovery::LanQuerier::boundToHost(out.id, addresses[0].s_addr);
  std::string value;
  if (!ServiceRecords::txtValue(txt->texts, "name", out.displayName) || out.displayName.empty())
    out.displayName = name[0];
  if (ServiceRecords::txtValue(txt->texts, "groups", value)) out.groups = value;
  instance.listing = {name, *srv, addresses, out.groups};
  return State::parsed;
}

void ZoneBrowser::run() {
  const DnsName type = ServiceRecords::serviceType(domain);
  bool haveSerial = false;
  bool followed = false;  // a finder followed at the last poll
  uint32_t serial = 0;
  std::unique_lock<std::mutex> lock(mutex);
  while (!stopping) {
    lock.unlock();
    DnsMessage soa;
    uint32_t now = 0;
    // While the serial stands still, a poll costs this one SOA query. haveSerial makes the first
    // answer count whatever its value, zero included.
    bool ask = query(domain, typeSoa, soa) && soaSerial(soa, domain, now) && (!haveSerial || now != serial);
    bool listChanged = false;
    if (ask) {
      DnsMessage ptr;
      if (query(type, dns::typePtr, ptr)) {
        // Kept only once the PTR answer is in, so a failed list query is repeated at the next
        // poll. The serial was read before the list: a change between the two shows up as a new
        // serial next time.
        haveSerial = true;
        serial = now;
        std::map<std::string, DnsName> names;
        // Only targets with exactly one label in front of the service type are instances.
        // maxInstances bounds what an answer can add, and a name listed twice is kept once.
        for (const DnsRecord& r : ptr.answers)
          if (r.type == dns::typePtr && discovery::sameName(r.name, type) && names.size() < maxInstances &&
              r.target.size() == type.size() + 1 &&
              discovery::sameName(DnsName(r.target.begin() + 1, r.target.end()), type))
            names.emplace(nameKey(r.target), r.target);
        std::vector<std::string> gone;
        std::vector<std::pair<std::string, DnsName>> fresh;
        {
          std::lock_guard<std::mutex> relock(mutex);
          for (const auto& [k, in] : instances)
            if (names.count(k) == 0) gone.push_back(k);
          for (const auto& [k, n] : names)
            if (instances.count(k) == 0) fresh.emplace_back(k, n);
          for (const std::string& k : gone) listChanged = instances.erase(k) > 0 || listChanged;
        }
        std::lock_guard<std::mutex> relock(mutex);
        // New names are not announced yet; listChanged is set for them when lookUpPending parses
        // one.
        for (const auto& [k, n] : fresh) instances[k].listing.name = n;
        // Instances that did not parse are asked again at this change.
        for (auto& [k, in] : instances)
          if (in.state == State::refused) in.state = State::pending;
        listed = true;
      }
    }
    // lookUpPending stands first in the expression so that it runs even when listChanged is
    // already true.
    if (followers.load() > 0) listChanged = lookUpPending() || listChanged;
    if (listChanged) changedPipe.notify();
    lock.lock();
    // Without followers the list is still kept for listing, but only every checkSeconds, 10
    // seconds.
    const auto interval = followers.load() > 0 ? std::chrono::milliseconds(pollIntervalMs)
                                               : std::chrono::milliseconds(ZoneRecords::checkSeconds * 1000);
    // The first follower cuts the long wait short. Once followed is true, followers no longer end
    // the wait early, or the thread would poll without pause.
    wake.wait_for(lock, interval,
                  [this, followed] { return stopping || (followers.load() > 0 && !followed); });
    followed = followers.load() > 0;
  }
}

}  // namespace kestrel::ndi::unicast
