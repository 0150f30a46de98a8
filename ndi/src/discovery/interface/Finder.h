// One finder: the sources visible to it, in order of appearance; sources that
// appear in the same refresh are listed this user's own first, then those of
// other users on this host in the order the kernel stamped their entries, then
// the LAN's, then the unicast DNS zone's (a time a publisher claims orders
// only its own sources); a source found in several places is listed once. It has no
// thread of its own: each call brings the list up to date (a scan of this
// host's registry; in LAN scope also the queries and their answers).
// Thread-safe; the records handed out stay valid until the next
// currentSources() or the destruction.
#pragma once

#include <array>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "DiscoveryMessage.h"
#include "NDIlib.h"
#include "SourcePath.h"

namespace kestrel::ndi::unicast {
class ZoneBrowser;
}

namespace kestrel::ndi::discovery {

class LanInterest;
class LanQuerier;
class HostScanner;

class Finder {
 public:
  struct Options {
    bool showLocalSources = true;
    // Comma-separated; empty means "public". Compared without regard to ASCII case.
    std::string groups;
    // See sources of every group.
    bool anyGroup = false;
    // Comma-separated hosts queried in LAN scope, beside the configured ones.
    std::string extraHosts;
  };

  // Throws std::system_error when neither the registry nor the network can be
  // reached. May block briefly (resolving the hosts).
  explicit Finder(const Options& options);
  ~Finder();
  Finder(const Finder&) = delete;
  Finder& operator=(const Finder&) = delete;

  // True as soon as the list differs from the one currentSources() handed out
  // last (or from the empty list before the first call); false at the timeout.
  // Blocks up to `timeoutMs`.
  bool waitForChange(uint32_t timeoutMs);

  // The list now; `count` records, null when there are none.
  const NDIlib_source_t* currentSources(uint32_t& count);

  // The listed source called `displayName` a receiver should connect to:
  // the one from `pinned` when that is known (none otherwise); else the one
  // at `url` when given and listed; else this user's own first, then the
  // first listed; with `displayName` empty, only the one at `url` (from
  // `pinned` when known). False when there is none. `lanEcho`, when given,
  // gets the other way to a source of this host's registry: the LAN's answer
  // for the same id and URL from an address that URL lists, which a receiver
  // in another network namespace reaches when the same-host path is not
  // there; a path with no publisher when none answered so.
  bool lookup(const std::string& displayName, const std::string& url, const PeerIdentity& pinned,
              std::string& urlOut, PeerIdentity& publisherOut, SourcePath* lanEcho = nullptr);

  // Whether a sender's `senderGroups` (empty: "public") meet `finderGroups`.
  static bool groupsMeet(const std::string& senderGroups, const std::string& finderGroups);

 private:
  struct Listed {
    std::array<uint8_t, 16> id;
    std::string displayName;
    std::string url;
    PeerIdentity publisher;
    SourcePath lanEcho;  // a source of this host's registry only; folded, not listed
  };

  void refresh();
  // The entry of this host's registry (among `hostRecords`, by id) that the
  // LAN answer `lan` echoes, or null.
  static const SourceRecord* echoedHostRecord(
      const std::map<std::array<uint8_t, 16>, const SourceRecord*>& hostRecords, const SourceRecord& lan);
  bool visible(const SourceRecord& record) const;
  bool differsFromHandedOut() const;

  Options options;
  std::mutex mutex;
  std::unique_ptr<HostScanner> scanner;
  std::shared_ptr<LanQuerier> querier;
  std::shared_ptr<LanInterest> interest;
  std::vector<Listed> listed;
  std::vector<Listed> handedOut;
  std::vector<NDIlib_source_t> records;
  std::vector<SourceRecord> lanRecords;  // the querier's, as of the last refresh
  std::shared_ptr<unicast::ZoneBrowser> zone;
  std::vector<SourceRecord> zoneRecords;  // the zone browser's, as of the last refresh
};

}  // namespace kestrel::ndi::discovery
