#include "Finder.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <thread>
#include <tuple>

#include "DiscoveryMessage.h"
#include "HostScanner.h"
#include "LanQuerier.h"
#include "ServiceRecords.h"
#include "Settings.h"
#include "SourceUrl.h"
#include "ZoneBrowser.h"

namespace kestrel::ndi::discovery {

namespace {

using Clock = std::chrono::steady_clock;

// Often enough that a new source shows within a second of its publication.
constexpr int pollIntervalMs = 100;

}  // namespace

bool Finder::groupsMeet(const std::string& senderGroups, const std::string& finderGroups) {
  std::vector<std::string> mine = ServiceRecords::splitGroups(finderGroups);
  for (const std::string& g : ServiceRecords::splitGroups(senderGroups))
    if (std::find(mine.begin(), mine.end(), g) != mine.end()) return true;
  return false;
}

Finder::Finder(const Options& opts) : options(opts) {
  if (options.showLocalSources) scanner = std::make_unique<HostScanner>();
  const Settings& settings = Settings::get();
  if (settings.lanScope) {
    std::vector<std::string> hosts = settings.unicastHosts;
    std::string item;
    for (size_t i = 0; i <= options.extraHosts.size(); ++i) {
      char c = i < options.extraHosts.size() ? options.extraHosts[i] : ',';
      if (c == ',' || c == ' ' || c == '\t') {
        if (!item.empty()) hosts.push_back(item);
        item.clear();
      } else {
        item.push_back(c);
      }
    }
    querier = LanQuerier::shared();
    interest = querier->follow(options.groups, options.anyGroup, hosts);
  }
  zone = unicast::ZoneBrowser::shared();
  if (zone) zone->follow();
}

Finder::~Finder() {
  if (querier) querier->unfollow(interest);
  if (zone) zone->unfollow();
}

bool Finder::visible(const SourceRecord& record) const {
  return options.anyGroup || groupsMeet(record.groups, options.groups);
}

namespace {

// Among sources new to a finder: this user's, then other users' of this
// host, then the LAN's.
int rank(const PeerIdentity& p, uid_t self) {
  if (p.where == PeerIdentity::Where::localUser) return p.id == self ? 0 : 1;
  return p.where == PeerIdentity::Where::remoteHost ? 2 : 3;
}

}  // namespace

namespace {

// Whether the source URL `url` lists the address `ipv4` (network order).
bool urlListsAddress(const std::string& url, uint32_t ipv4) {
  for (const sockaddr_in& peer : SourceUrl::parse(url).tcp)
    if (peer.sin_addr.s_addr == ipv4) return true;
  return false;
}

}  // namespace

const SourceRecord* Finder::echoedHostRecord(
    const std::map<std::array<uint8_t, 16>, const SourceRecord*>& hostRecords, const SourceRecord& lan) {
  // The answer's id as it claims it (from this namespace's own address it is
  // not bound), its URL as the querier made it reachable from the answering
  // address, and that address listed by the trusted entry: no other host can
  // pass for this host's sender.
  for (const std::array<uint8_t, 16>& id : {lan.id, LanQuerier::boundToHost(lan.id, lan.publisher.id)}) {
    auto it = hostRecords.find(id);
    if (it == hostRecords.end()) continue;
    const SourceRecord& own = *it->second;
    in_addr from{};
    from.s_addr = lan.publisher.id;
    if (own.publisher.where == PeerIdentity::Where::localUser &&
        LanQuerier::reachableUrl(own.url, from) == lan.url && urlListsAddress(own.url, from.s_addr))
      return &own;
  }
  return nullptr;
}

void Finder::refresh() {
  // Every visible record by id: this user's first, local ones over their LAN
  // echo. Another publisher that copies an id never replaces the one first
  // found under it.
  std::map<std::array<uint8_t, 16>, const SourceRecord*> now;
  if (scanner) {
    scanner->scan();
    scanner->forEachLive([&](const SourceRecord& r) {
      if (visible(r)) now.emplace(r.id, &r);
    });
  }
  // A LAN answer for a source of this host's registry is the same sender
  // heard from another network namespace: its other way in, not a second
  // listing.
  std::map<std::array<uint8_t, 16>, const SourceRecord*> echoes;
  // The zone's sources after the LAN's: one heard both ways keeps the LAN's.
  if (querier) querier->snapshot(*interest, lanRecords);
  if (zone) zone->snapshot(zoneRecords);
  for (const std::vector<SourceRecord>* heard : {&lanRecords, &zoneRecords})
    for (const SourceRecord& r : *heard) {
      if (!visible(r)) continue;
      if (const SourceRecord* own = echoedHostRecord(now, r)) {
        echoes.emplace(own->id, &r);
        continue;
      }
      now.emplace(r.id, &r);
    }
  listed.erase(std::remove_if(listed.begin(), listed.end(),
                              [&](const Listed& l) {
                                auto it = now.find(l.id);
                                return it == now.end() || it->second->publisher != l.publisher;
                              }),
               listed.end());
  for (const Listed& l : listed) now.erase(l.id);
  // What is left is new.
  const uid_t self = ::geteuid();
  std::vector<const SourceRecord*> fresh;
  for (const auto& [id, r] : now) fresh.push_back(r);
  std::sort(fresh.begin(), fresh.end(), [self](const SourceRecord* a, const SourceRecord* b) {
    return std::make_tuple(rank(a->publisher, self), a->seenNs, a->publisher.id, a->publishedNs, a->id) <
           std::make_tuple(rank(b->publisher, self), b->seenNs, b->publisher.id, b->publishedNs, b->id);
  });
  for (const SourceRecord* r : fresh) listed.push_back({r->id, r->displayName, r->url, r->publisher, {}});
  for (Listed& l : listed) {
    auto echo = echoes.find(l.id);
    l.lanEcho = echo == echoes.end() ? SourcePath{} : SourcePath{echo->second->url, echo->second->publisher};
  }
}

bool Finder::differsFromHandedOut() const {
  if (listed.size() != handedOut.size()) return true;
  for (size_t i = 0; i < listed.size(); ++i)
    if (listed[i].id != handedOut[i].id) return true;
  return false;
}

bool Finder::waitForChange(uint32_t timeoutMs) {
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      refresh();
      if (differsFromHandedOut()) return true;
    }
    Clock::time_point now = Clock::now();
    if (now >= deadline) return false;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count() + 1;
    int waitMs = static_cast<int>(std::min<long long>(left, pollIntervalMs));
    if (querier || zone) {
      // Woken early by an answer; the descriptors live as long as the finder.
      pollfd p[2] = {{querier ? interest->readable() : -1, POLLIN, 0}, {zone ? zone->fd() : -1, POLLIN, 0}};
      ::poll(p, 2, waitMs);
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(waitMs));
    }
  }
}

const NDIlib_source_t* Finder::currentSources(uint32_t& count) {
  std::lock_guard<std::mutex> lock(mutex);
  refresh();
  handedOut = listed;
  records.resize(handedOut.size());
  for (size_t i = 0; i < handedOut.size(); ++i) {
    records[i].p_ndi_name = handedOut[i].displayName.c_str();
    records[i].p_url_address = handedOut[i].url.c_str();
  }
  count = static_cast<uint32_t>(records.size());
  return records.empty() ? nullptr : records.data();
}

bool Finder::lookup(const std::string& displayName, const std::string& url, const PeerIdentity& pinned,
                    std::string& urlOut, PeerIdentity& publisherOut, SourcePath* lanEcho) {
  std::lock_guard<std::mutex> lock(mutex);
  refresh();
  const uid_t self = ::geteuid();
  const Listed* chosen = nullptr;
  auto consider = [&](auto&& fits) {
    for (const Listed& l : listed) {
      if (chosen != nullptr) return;
      if ((l.displayName == displayName || displayName.empty()) && fits(l)) chosen = &l;
    }
  };
  auto own = [&](const Listed& l) { return rank(l.publisher, self) == 0; };
  if (displayName.empty()) {
    // A URL alone: whoever lists it, this user first.
    consider([&](const Listed& l) { return l.url == url && own(l); });
    consider([&](const Listed& l) { return l.url == url && (!pinned.known() || l.publisher == pinned); });
  } else if (pinned.known()) {
    consider([&](const Listed& l) { return l.publisher == pinned; });
  } else {
    if (!url.empty()) {
      consider([&](const Listed& l) { return l.url == url && own(l); });
      consider([&](const Listed& l) { return l.url == url; });
    }
    consider(own);
    consider([](const Listed&) { return true; });
  }
  if (chosen == nullptr) return false;
  urlOut = chosen->url;
  publisherOut = chosen->publisher;
  if (lanEcho != nullptr) *lanEcho = chosen->lanEcho;
  return true;
}

}  // namespace kestrel::ndi::discovery
