/*
 * Publishes a sender's source and finds sources again for a receiver. An advert builds one record
 * under a random id, tries its encoding, then hands it to the LAN responder (in LAN scope), the
 * zone registrar if there is one, and the registry keeper; the stored id later withdraws it from
 * each. Lookups go through one finder made on first use and poll it until it answers or the time
 * is up. The mutex guards only the making of that finder, not the polling.
 */
#include "Discovery.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "Finder.h"
#include "LanQuerier.h"
#include "LanResponder.h"
#include "RegistryEntry.h"
#include "RegistryKeeper.h"
#include "Report.h"
#include "Settings.h"
#include "ZoneRegistrar.h"

namespace kestrel::ndi {

using discovery::Finder;
using discovery::LanResponder;
using discovery::RegistryKeeper;
using discovery::SourceRecord;

std::string sourceDisplayName(const char* senderName) {
  char host[256] = {};
  // One byte is held back so the zeroed array stays terminated even if a long name is cut. On
  // failure the host part is empty, giving " (NAME)".
  if (::gethostname(host, sizeof host - 1) != 0) host[0] = '\0';
  return std::string(host) + " (" + (senderName != nullptr ? senderName : "") + ")";
}

// Remembers where the source was published. Because it is a member of its own, its destructor also
// runs when the SourceAdvert constructor throws halfway, and withdraws what was already out.
struct SourceAdvert::State {
  std::array<uint8_t, 16> id;
  std::shared_ptr<LanResponder> responder;
  std::shared_ptr<RegistryKeeper> keeper;
  std::shared_ptr<unicast::ZoneRegistrar> zone;

  ~State() {
    if (zone) zone->withdraw(id);
    if (keeper) keeper->withdraw(id);
    if (responder) responder->withdraw(id);
  }
};

SourceAdvert::SourceAdvert(const std::string& displayName, const std::string& groups, const std::string& url)
    : state(std::make_unique<State>()) {
  SourceRecord record;
  record.id = discovery::randomId();
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  // Wall-clock nanoseconds; widening to 64 bits comes before the multiplication. 5 s and 7 ns give
  // 5000000007.
  record.publishedNs = static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
  record.lanScope = Settings::get().lanScope;
  record.displayName = displayName;
  record.groups = groups;
  record.url = url;
  // Must be set before the first publication, since the destructor of State withdraws by this id.
  state->id = record.id;
  {
    // A trial encoding whose bytes are dropped: a name or groups beyond the limits are refused
    // before anything has been published.
    discovery::DiscoveryMessage message;
    message.kind = discovery::DiscoveryMessage::Kind::entry;
    message.records.push_back(record);
    std::vector<uint8_t> bytes;
    if (!message.encode(bytes))
      throw std::invalid_argument("name of " + std::to_string(displayName.size()) +
                                  " bytes with the host (at most " +
                                  std::to_string(discovery::DiscoveryMessage::maxNameBytes) +
                                  "), or groups of " + std::to_string(groups.size()) + " bytes (at most " +
                                  std::to_string(discovery::DiscoveryMessage::maxGroupsBytes) + ")");
  }
  if (record.lanScope) {
    // The source still shows on this host when the LAN cannot be reached.
    try {
      state->responder = LanResponder::shared();
      state->responder->publish(record);
    } catch (const std::system_error& e) {
      report::line(std::string(e.what()) + "; source " + displayName + " stays on this host");
    }
  }
  state->zone = unicast::ZoneRegistrar::shared();
  if (state->zone) state->zone->publish(record);
  // A failure here reaches NDIlib_send_create, which says why once per process.
  auto keeper = RegistryKeeper::shared();
  keeper->keep(record);
  // Stored only after keep() has returned, so if it throws, the keeper is not asked to withdraw,
  // while the responder and the zone are.
  state->keeper = std::move(keeper);
}

// Defined here because State is complete only in this file, which the unique_ptr needs to delete
// it.
SourceAdvert::~SourceAdvert() = default;

void reportUnreachable(const std::string& url) { discovery::LanQuerier::unreachable(url); }

SourceLookup::SourceLookup() = default;
SourceLookup::~SourceLookup() = default;

// Looks at least once, even with a timeout of 0. Found gives true; never and the deadline both
// give false.
bool SourceLookup::lookUntil(uint32_t timeoutMs, int intervalMs, const std::function<Look(Finder&)>& look) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  try {
    Finder* made = nullptr;
    {
      // Released before the polling, so one waiting caller does not hold up another. The raw
      // pointer stays good because the finder, once made, is not replaced. If making it throws,
      // the member stays null and the next call tries again.
      std::lock_guard<std::mutex> lock(mutex);
      if (!finder) {
        Finder::Options options;
        options.anyGroup = true;
        finder = std::make_unique<Finder>(options);
      }
      made = finder.get();
    }
    for (;;) {
      const Look result = look(*made);
      if (result != Look::notYet) return result == Look::found;
      const Clock::time_point now = Clock::now();
      if (now >= deadline) return false;
      // Sleeps no longer than the time left: with 250 ms and an interval of 100, quick looks fall
      // at about 0, 100, 200 and 250.
      std::this_thread::sleep_for(
          std::min<Clock::duration>(deadline - now, std::chrono::milliseconds(intervalMs)));
    }
  } catch (const std::exception&) {
    // No finder (no thread, no socket): the caller tries again later.
    report::firstFailure("cannot look a source up");
    return false;
  }
}

// `url` and `publisher` are search terms as well as results, so each try reads them unchanged and
// they are overwritten only on success.
bool SourceLookup::resolve(const std::string& displayName, uint32_t timeoutMs, std::string& url,
                           PeerIdentity& publisher, SourcePath* lanEcho) {
  return lookUntil(timeoutMs, 100, [&](Finder& finder) {
    std::string foundUrl;
    PeerIdentity foundPublisher;
    SourcePath echo;
    if (!finder.lookup(displayName, url, publisher, foundUrl, foundPublisher, &echo)) return Look::notYet;
    url = foundUrl;
    publisher = foundPublisher;
    if (lanEcho != nullptr) *lanEcho = echo;
    return Look::found;
  });
}

bool SourceLookup::resolveLanEcho(const std::string& url, const PeerIdentity& publisher, uint32_t timeoutMs,
                                  SourcePath& lanEcho) {
  const Settings& settings = Settings::get();
  // Echoes are attached only to sources of this host's registry, and need the LAN or a DNS domain
  // to arrive by, so otherwise waiting would be pointless.
  if ((!settings.lanScope && settings.dnsDomain.empty()) || publisher.where != PeerIdentity::Where::localUser)
    return false;
  // The finder's querier asks on its own; a look only reads what came.
  return lookUntil(timeoutMs, 10, [&](Finder& finder) {
    std::string foundUrl;
    PeerIdentity foundPublisher;
    SourcePath echo;
    // The empty name makes the URL the search term. A source no longer listed ends the wait at
    // once; one listed without an echo is asked for again until the deadline.
    if (!finder.lookup({}, url, publisher, foundUrl, foundPublisher, &echo)) return Look::never;
    if (!echo.publisher.known()) return Look::notYet;
    lanEcho = echo;
    return Look::found;
  });
}

}  // namespace kestrel::ndi
