#include "Finder.h"

#include <poll.h>

#include <algorithm>
#include <map>
#include <thread>
#include <tuple>

#include "DiscoveryMessage.h"
#include "HostScanner.h"
#include "LanQuerier.h"
#include "Settings.h"

namespace kestrel::ndi::discovery {

namespace {

using Clock = std::chrono::steady_clock;

// Often enough that a new source shows within a second of its publication.
constexpr int pollIntervalMs = 100;

std::vector<std::string> splitGroups(const std::string& text) {
  std::vector<std::string> groups;
  std::string item;
  for (size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == ',') {
      size_t b = item.find_first_not_of(" \t"), e = item.find_last_not_of(" \t");
      if (b != std::string::npos) groups.push_back(item.substr(b, e - b + 1));
      item.clear();
    } else {
      char c = text[i];
      item.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
    }
  }
  if (groups.empty()) groups.push_back("public");
  return groups;
}

}  // namespace

bool Finder::groupsMeet(const std::string& senderGroups, const std::string& finderGroups) {
  std::vector<std::string> mine = splitGroups(finderGroups);
  for (const std::string& g : splitGroups(senderGroups))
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
    querier = std::make_unique<LanQuerier>(settings.lanInterfaces, hosts);
  }
}

Finder::~Finder() = default;

bool Finder::visible(const SourceRecord& record) const {
  return options.anyGroup || groupsMeet(record.groups, options.groups);
}

void Finder::refresh() {
  // Every visible record by id; local ones win over their LAN echo.
  std::map<std::array<uint8_t, 16>, const SourceRecord*> now;
  if (scanner) {
    scanner->scan();
    scanner->forEachLive([&](const SourceRecord& r) {
      if (visible(r)) now.emplace(r.id, &r);
    });
  }
  if (querier) {
    querier->update(Clock::now());
    querier->forEachLive([&](const SourceRecord& r) {
      if (visible(r)) now.emplace(r.id, &r);
    });
  }
  listed.erase(
      std::remove_if(listed.begin(), listed.end(), [&](const Listed& l) { return !now.count(l.id); }),
      listed.end());
  for (const Listed& l : listed) now.erase(l.id);
  // What is left is new; sources that appeared between two refreshes keep the
  // order in which they were published.
  std::vector<const SourceRecord*> fresh;
  for (const auto& [id, r] : now) fresh.push_back(r);
  std::sort(fresh.begin(), fresh.end(), [](const SourceRecord* a, const SourceRecord* b) {
    return std::tie(a->publishedNs, a->id) < std::tie(b->publishedNs, b->id);
  });
  for (const SourceRecord* r : fresh) listed.push_back({r->id, r->displayName, r->url});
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
    if (querier) {
      // Woken early by an answer; the descriptor lives as long as the finder.
      pollfd p{querier->fd(), POLLIN, 0};
      ::poll(&p, 1, waitMs);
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

std::string Finder::urlOf(const std::string& displayName) {
  std::lock_guard<std::mutex> lock(mutex);
  refresh();
  for (const Listed& l : listed)
    if (l.displayName == displayName) return l.url;
  return {};
}

}  // namespace kestrel::ndi::discovery
