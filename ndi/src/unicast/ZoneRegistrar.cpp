/*
 * Keeps this process's sources registered in a DNS zone through signed dynamic updates sent over
 * TCP. publish only stores a source and wakes the thread, which registers it under the first free
 * name; withdraw sends the deletion itself. At each check the thread compares its own names with
 * the browser's listing and probes the instances that follow them, removing those that fail
 * repeatedly. An empty label marks a source as not registered. The mutex is held while updates are
 * sent and released only for the probes and the waits.
 */
#include "ZoneRegistrar.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <random>
#include <set>

#include "OwnedFd.h"
#include "Report.h"
#include "ServiceRecords.h"
#include "Settings.h"
#include "ThreadStart.h"
#include "ZoneRecords.h"

namespace kestrel::ndi::unicast {

using discovery::DnsMessage;
using discovery::DnsRecord;
using discovery::nameText;
using discovery::ServiceRecords;
namespace dns = discovery::dns;

namespace {

constexpr uint16_t typeSoa = 6;
// The opcode sits in bits 11 to 14 of the header's flags, hence the shift.
constexpr uint16_t opcodeUpdate = 5 << 11;
// In an update this class deletes the one record that matches; in a prerequisite with type ANY it
// demands that the name is not in use.
constexpr uint16_t classNone = 254;
constexpr unsigned rcodeYxDomain = 6, rcodeNotAuth = 9;
// Names tried after the first is taken, before giving up on a source.
constexpr int maxSuffix = 10;

uint64_t unixSeconds() { return static_cast<uint64_t>(std::time(nullptr)); }

// The records of `set` as the update that deletes each (class NONE).
void deleting(std::vector<DnsRecord> set, std::vector<DnsRecord>& to) {
  for (DnsRecord& r : set) {
    r.recordClass = classNone;
    r.ttl = 0;
    to.push_back(std::move(r));
  }
}

std::string refusalText(unsigned rcode, uint16_t tsigError) {
  // A TSIG error says more than the response code that comes with it, so it is looked at first.
  switch (tsigError) {
    case tsig::errorBadSig:
      return "BADSIG: the key's secret is not the server's";
    case tsig::errorBadKey:
      return "BADKEY: the server does not know the key";
    case tsig::errorBadTime:
      return "BADTIME: this host's clock is off by more than five minutes";
    default:
      return rcodeText(rcode) + (rcode == rcodeNotAuth ? ": the server is not authoritative for the zone"
                                 : rcode == 5          ? ": the server's policy refuses the key or the zone"
                                                       : "");
  }
}

}  // namespace

std::shared_ptr<ZoneRegistrar> ZoneRegistrar::shared() {
  static std::mutex made;
  static std::weak_ptr<ZoneRegistrar> current;
  static report::Once noKey, badKey, badDomain;
  const Settings& settings = Settings::get();
  if (settings.dnsDomain.empty()) return nullptr;
  // Held through the whole construction, so that two first callers cannot start two registrars for
  // the same zone.
  std::lock_guard<std::mutex> lock(made);
  if (auto live = current.lock()) return live;
  const discovery::DnsName domain = ZoneRecords::domainName(settings.dnsDomain);
  if (domain.empty()) {
    badDomain.say("KESTREL_NDI_DNS_DOMAIN=" + settings.dnsDomain +
                  " is no domain name; sources are not registered");
    return nullptr;
  }
  if (settings.dnsKeyPath.empty()) {
    noKey.say("no KESTREL_NDI_DNS_KEY: sources are not registered in " + settings.dnsDomain +
              " (a finder still browses it)");
    return nullptr;
  }
  TsigKey key;
  try {
    key = TsigKey::load(settings.dnsKeyPath);
  } catch (const std::invalid_argument& e) {
    badKey.say(std::string(e.what()) + "; sources are not registered in " + settings.dnsDomain);
    return nullptr;
  }
  std::vector<in_addr> addresses;
  // A loopback address in the zone would lead a finder on another host to itself, so it is
  // published only when there is no other.
  for (const in_addr& a : settings.listenAddresses())
    if (a.s_addr != htonl(INADDR_LOOPBACK)) addresses.push_back(a);
  // A server on this host's loopback: sources there are reached by it too.
  if (addresses.empty()) addresses = settings.listenAddresses();
  // The registrar shares ownership of the browser, which keeps the zone listing alive for its
  // checks even when no finder holds it.
  auto registrar = std::make_shared<ZoneRegistrar>(domain, settings.dnsServer, std::move(key), addresses,
                                                   ZoneBrowser::shared());
  current = registrar;
  return registrar;
}

ZoneRegistrar::ZoneRegistrar(discovery::DnsName domain, const sockaddr_in& server, TsigKey key,
                             std::vector<in_addr> addresses, std::shared_ptr<ZoneBrowser> browser)
    : domain(std::move(domain)),
      server(server),
      key(std::move(key)),
      addresses(std::move(addresses)),
      browser(std::move(browser)) {
  thread = startThread("kestrel-zone", [this] { run(); });
}

ZoneRegistrar::~ZoneRegistrar() {
  {
    std::lock_guard<std::mutex> lock(mutex);
    stopping = true;
  }
  wake.notify_all();
  thread.join();
}

void ZoneRegistrar::publish(const discovery::SourceRecord& record) {
  {
    std::lock_guard<std::mutex> lock(mutex);
    Source s;
    s.record = record;
    sources[record.id] = std::move(s);
  }
  wake.notify_all();
}

void ZoneRegistrar::withdraw(const std::array<uint8_t, 16>& id) {
  std::lock_guard<std::mutex> lock(mutex);
  auto it = sources.find(id);
  if (it == sources.end()) return;
  // Sent before the source is erased, because the records to delete are worked out from its record
  // and label. A source without a label has no registration to take back.
  if (!it->second.label.empty()) update({}, removal(it->second));
  sources.erase(it);
}

std::vector<DnsRecord> ZoneRegistrar::removal(const Source& s) const {
  std::vector<DnsRecord> out;
  // Rebuilt from the same inputs as at registration, so the PTR records match the registered ones
  // exactly. They are deleted one by one because other sources have PTRs at the same service and
  // group names.
  std::vector<DnsRecord> records = ZoneRecords::of(domain, s.record, s.label, addresses);
  for (const DnsRecord& r : records)
    if (r.type == dns::typePtr) deleting({r}, out);
  // Every set at the instance and host names (class ANY, type ANY).
  for (const DnsRecord& r : {records[records.size() - addresses.size() - 2], records.back()}) {
    // The first record taken is the next to last before the addresses: of five records with two
    // addresses, index 1. The last one is an A record and gives the host name. Both names belong
    // to this source alone, so everything there can go.
    DnsRecord all;
    all.name = r.name;
    all.type = dns::typeAny;
    all.recordClass = tsig::classAny;
    out.push_back(all);
  }
  return out;
}

// Returns the server's response code, or -1 when the message could not be encoded or no answer
// came.
int ZoneRegistrar::update(const std::vector<DnsRecord>& prerequisites,
                          const std::vector<DnsRecord>& updates) {
  static report::Once unanswered, unencodable;
  thread_local std::mt19937 random(std::random_device{}());
  DnsMessage message;
  message.id = static_cast<uint16_t>(random());
  message.flags = opcodeUpdate;
  discovery::DnsQuestion zone;
  zone.name = domain;
  zone.type = typeSoa;
  // An update reuses the sections of a query: the question names the zone, the answers hold the
  // prerequisites and the authorities hold the changes.
  message.questions.push_back(zone);
  message.answers = prerequisites;
  message.authorities = updates;
  std::vector<uint8_t> bytes;
  if (!message.encode(bytes)) {
    unencodable.say("an update of the zone " + nameText(domain) + " cannot be encoded; not sent");
    return -1;
  }
  // Signing comes last, since the signature covers the encoded bytes; altering them afterwards
  // would make the server reject the message.
  key.sign(bytes, unixSeconds());
  DnsMessage answer;
  std::string why;
  if (!server.overTcp(bytes, answer, why)) {
    unanswered.say("the DNS server " + server.serverText() + " did not answer an update of " +
                   nameText(domain) + ": " + why + "; trying again");
    return -1;
  }
  const unsigned rcode = answer.flags & 0xF;
  // YXDOMAIN is left unreported here because registerSource expects it and moves on to the next
  // name.
  if (rcode != 0 && rcode != rcodeYxDomain) {
    static std::mutex saidMutex;
    static std::vector<std::string> said;
    const std::string text = refusalText(rcode, tsigError(answer));
    std::lock_guard<std::mutex> lock(saidMutex);
    bool known = false;
    // Each distinct refusal is reported once in the process, as the same one would otherwise come
    // back at every check.
    for (const std::string& t : said) known = known || t == text;
    if (!known) {
      said.push_back(text);
      report::line("the DNS server " + server.serverText() + " refused an update of " + nameText(domain) +
                   " (" + text + "); sources stay off the zone");
    }
  }
  return static_cast<int>(rcode);
}

void ZoneRegistrar::registerSource(Source& s) {
  static report::Once taken;
  // Keeps run from trying the source again at each wake-up; a due retryAt or the next check clears
  // it.
  s.tried = true;
  while (s.suffix <= maxSuffix) {
    const std::string label = ServiceRecords::label(s.record.displayName, s.suffix);
    DnsRecord unused;  // prerequisite: the name is not in use
    unused.name = ServiceRecords::instance(label, domain);
    unused.type = dns::typeAny;
    unused.recordClass = classNone;
    // The server applies prerequisite and records as one step, so two publishers asking for the
    // same name cannot both get it.
    const int rcode = update({unused}, ZoneRecords::of(domain, s.record, label, addresses));
    if (rcode == 0) {
      s.label = label;
      s.missingChecks = 0;
      return;
    }
    if (rcode < 0) {
      // No answer (a server busy with many registrations at once): again
      // soon, at a random moment so that the publishers spread out.
      thread_local std::mt19937 random(std::random_device{}());
      s.retryAt = std::chrono::steady_clock::now() +
                  std::chrono::milliseconds(std::uniform_int_distribution<int>(1000, 3000)(random));
      return;
    }
    if (rcode != static_cast<int>(rcodeYxDomain)) return;  // said; tried again at the next check
    // The suffix stays in the source, so a later attempt goes on from here instead of asking again
    // for names known to be taken. Past maxSuffix, run stops retrying the source.
    ++s.suffix;
  }
  taken.say("the names of source " + s.record.displayName + " are all taken in " + nameText(domain) +
            "; it stays off the zone");
}

// True when a TCP connection to the address can be made within timeoutMs; nothing is sent over it.
bool ZoneRegistrar::answers(in_addr address, uint16_t port, int timeoutMs) {
  OwnedFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return true;  // no socket here says nothing of the source
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr = address;
  to.sin_port = htons(port);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0) return true;
  if (errno != EINPROGRESS) return false;
  // The socket also turns writable when a connection fails, so poll alone proves nothing and
  // SO_ERROR has to be read for the outcome.
  pollfd p{fd.get(), POLLOUT, 0};
  int error = 0;
  socklen_t size = sizeof error;
  return ::poll(&p, 1, timeoutMs) == 1 && ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &size) == 0 &&
         error == 0;
}

// Called with the lock held and returns with it held, but lets go of it while probing, so sources
// may have changed by then.
void ZoneRegistrar::check(std::unique_lock<std::mutex>& lock) {
  std::map<std::string, discovery::DnsName> zone;
  if (!browser || !browser->listing(zone)) return;
  std::map<std::string, int> own;  // instance key -> how often seen
  for (auto& [id, s] : sources) {
    if (s.label.empty()) continue;
    const std::string k = ZoneBrowser::nameKey(ServiceRecords::instance(s.label, domain));
    own[k] = 0;
    // Removed by someone (a neighbour that could not reach it, a person):
    // registered again once it is missing twice, the browser being a second
    // behind.
    if (zone.count(k) != 0) {
      s.missingChecks = 0;
    } else if (++s.missingChecks >= 2) {
      // With the label empty and tried false, the next pass of run registers the source again,
      // starting at its current suffix.
      s.label.clear();
      s.tried = false;
    }
  }
  // The instances after each own one, of other publishers, probed in turn
  // up to the first that answers.
  std::vector<std::string> order;
  // The map's order is by lower-case name, so publishers that see the same listing agree on who
  // follows whom.
  for (const auto& [k, l] : zone) order.push_back(k);
  std::vector<std::vector<std::string>> runs;
  std::set<std::string> taken;
  for (size_t i = 0; i < order.size(); ++i) {
    if (own.count(order[i]) == 0) continue;
    std::vector<std::string> run;
    // The order is treated as a ring. With a, B, c, d, E, f, where B and E are own, B's run is c,
    // d and E's run is f, then a at (4 + 2) % 6 = 0, provided maxProbesPerCheck allows it.
    for (size_t step = 1; step < order.size() && run.size() < static_cast<size_t>(maxProbesPerCheck);
         ++step) {
      const std::string& next = order[(i + step) % order.size()];
      if (own.count(next) != 0 || !taken.insert(next).second) break;  // another run carries on
      run.push_back(next);
    }
    if (!run.empty()) runs.push_back(std::move(run));
  }
  lock.unlock();
  std::vector<std::pair<std::string, bool>> results;
  std::map<std::string, ZoneBrowser::Listing> probed;
  for (const std::vector<std::string>& run : runs)
    for (const std::string& k : run) {
      ZoneBrowser::Listing& l = probed[k];
      // An instance that cannot be resolved gets no result, so its count of failures neither grows
      // nor is cleared.
      if (!browser->resolve(k, l)) continue;  // not one of ours to judge, or no answer now
      bool live = false;
      // One address that answers is enough, and the rest are then not tried.
      for (const in_addr& a : l.addresses) live = live || answers(a, l.srv.port, probeTimeoutMs);
      results.emplace_back(k, live);
      // A live instance has its own publisher to check those behind it, so the run can end here.
      if (live) break;
    }
  lock.lock();
  for (const auto& [k, live] : results) {
    if (live) {
      failedChecks.erase(k);
      continue;
    }
    // With failedChecksToRemove at 2, the first failure counts 1 and is passed over; the second in
    // a row leads to removal. An answer in between starts the count afresh.
    if (++failedChecks[k] < ZoneRecords::failedChecksToRemove) continue;
    failedChecks.erase(k);
    const ZoneBrowser::Listing& l = probed[k];
    // Should the instance have been registered anew with another port or host, the SRV no longer
    // matches and the server drops the whole update, leaving the new records alone. Prerequisites
    // must carry a TTL of zero.
    DnsRecord probedSrv = l.srv;  // prerequisite: the SRV is still this one
    probedSrv.ttl = 0;
    std::vector<DnsRecord> updates;
    DnsRecord ptr;
    ptr.type = dns::typePtr;
    ptr.recordClass = classNone;
    ptr.target = l.name;
    ptr.name = ServiceRecords::serviceType(domain);
    updates.push_back(ptr);
    // The group PTRs have to be deleted too, or finders browsing a group would still be led to the
    // removed instance.
    for (const std::string& g : ServiceRecords::splitGroups(l.groups)) {
      ptr.name = ServiceRecords::subtype(g, domain);
      if (!ptr.name.empty()) updates.push_back(ptr);
    }
    DnsRecord all;
    all.name = l.name;
    all.type = dns::typeAny;
    all.recordClass = tsig::classAny;
    updates.push_back(all);
    // At the host name only the address set is deleted, whereas at the instance name every type
    // is.
    all.name = l.srv.target;
    all.type = dns::typeA;
    updates.push_back(all);
    update({probedSrv}, updates);
  }
}

void ZoneRegistrar::run() {
  using Clock = std::chrono::steady_clock;
  Clock::time_point nextCheck = Clock::now() + std::chrono::seconds(ZoneRecords::checkSeconds);
  std::unique_lock<std::mutex> lock(mutex);
  while (!stopping) {
    // The sleep ends at the next check or at the earliest retry of a source that got no answer,
    // whichever is sooner.
    Clock::time_point wakeAt = nextCheck;
    for (auto& [id, s] : sources) {
      if (!s.label.empty()) continue;
      // A default retryAt means no retry is due, as after a refusal, which waits for the next
      // check instead.
      if (s.tried && s.retryAt != Clock::time_point{} && Clock::now() >= s.retryAt) {
        s.tried = false;
        s.retryAt = {};
      }
      if (!s.tried) registerSource(s);
      if (s.label.empty() && s.retryAt != Clock::time_point{}) wakeAt = std::min(wakeAt, s.retryAt);
    }
    if (Clock::now() >= nextCheck) {
      // Sources the server refused are tried once more each check.
      for (auto& [id, s] : sources)
        if (s.label.empty() && s.suffix <= maxSuffix) s.tried = false;
      check(lock);
      nextCheck = Clock::now() + std::chrono::seconds(ZoneRecords::checkSeconds);
      // Goes over the sources again before sleeping: a publish made while check had released the
      // lock has already sent its notification, and check may have marked sources to be registered
      // again.
      continue;
    }
    // No condition is needed here, since a spurious wake-up merely repeats the loop, which decides
    // everything from the sources and the clock.
    wake.wait_until(lock, wakeAt);
  }
}

}  // namespace kestrel::ndi::unicast
