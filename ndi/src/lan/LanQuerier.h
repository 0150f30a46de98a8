// A finder's side of the LAN scope: a multicast DNS querier (RFC 6762) for
// the service type of ServiceRecords.h, with a thread of its own so its
// cache stays fresh however seldom the finder looks. What it follows:
// - the browse question goes out at once, then 1 s, 2 s, 4 s... apart up to
//   an hour (§5.2): new sources announce themselves, so a network of finders
//   that have seen everything is quiet; each query lists the answers it holds
//   with more than half their TTL left (§7.1), continued over further
//   packets with TC set when they do not fit one;
// - a question another querier just asked, with at least our known answers,
//   is not asked again (§7.3);
// - each instance's SRV and TXT are asked for again at 80, 85, 90 and 95% of
//   their TTL (§5.2, 2% random added) and dropped at 100%; instances that
//   come due together are asked in one query;
// - an instance belongs to the first address that answered for it: records,
//   updates and goodbyes (TTL 0) for it from any other address are ignored
//   until it expires (a host renumbered takes over after the TTL);
// - at most maxInstances kept, shared between answering addresses: when full,
//   an address holding less than its fair share takes the place of one from
//   the address holding most.
#pragma once

#include <netinet/in.h>

#include <array>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "DiscoveryMessage.h"
#include "DnsMessage.h"
#include "OwnedFd.h"
#include "UdpSocket.h"

namespace kestrel::ndi::discovery {

class LanQuerier {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr size_t maxInstances = 8192;
  static constexpr auto maxBrowseInterval = std::chrono::hours(1);

  // `interfaces`: where to multicast (from the settings); `hosts`: names or
  // addresses asked by unicast as well, every few seconds (one that does not
  // resolve is skipped; resolving may block). `groups` as a finder's
  // p_groups; `anyGroup` browses every group. Throws std::system_error.
  LanQuerier(const std::vector<in_addr>& interfaces, const std::vector<std::string>& hosts,
             const std::string& groups, bool anyGroup);
  ~LanQuerier();
  LanQuerier(const LanQuerier&) = delete;
  LanQuerier& operator=(const LanQuerier&) = delete;

  // Sources listed now, URLs made reachable from here, ids merged with this
  // host's own where the answer came from one of its interfaces.
  void snapshot(std::vector<SourceRecord>& out);

  // Readable when the list changed since the last snapshot(); for poll().
  int fd() const { return changedRead.get(); }

  // Passive observation (§10.5): a connection to `url` failed; its instance
  // is asked for again at once and dropped unless it answers within a second.
  static void unreachable(const std::string& url);

  // In a URL "tcp://HOST:PORT,HOST:PORT.../..." a loopback HOST names the
  // answering host itself: it becomes `from`. Other URLs pass unchanged.
  static std::string reachableUrl(const std::string& url, in_addr from);

  // The id of a record answered from another host's address `owner`
  // (network order): the id it claims, bound to that address so that no host
  // takes another's place. Its own inverse, so it also gives back the claim.
  static std::array<uint8_t, 16> boundToHost(std::array<uint8_t, 16> id, uint32_t owner);

 private:
  struct Instance {
    std::string label;
    uint32_t owner = 0;  // network order
    bool hasSrv = false, hasTxt = false;
    DnsRecord srv, txt;
    Clock::time_point received{};  // of the SRV
    Clock::time_point expires = Clock::time_point::max();
    std::array<Clock::time_point, 4> refresh{};  // 80, 85, 90 and 95%
    int stage = 0;
    int resolveTries = 0;
    Clock::time_point resolveAt{};
    uint32_t address = 0;  // from the A of its SRV target, network order
    std::string url;       // as listed
    bool listed = false;
  };

  void run();
  void take(const DnsMessage& message, const sockaddr_in& from, Clock::time_point now);
  void takeRecord(const DnsRecord& r, uint32_t from, Clock::time_point now);
  void sawQuery(const DnsMessage& query, Clock::time_point now);
  // The next browse query after one sent now or taken as sent: the
  // interval, doubled for the one after.
  void scheduleNextBrowse(Clock::time_point now);
  void sendBrowse(Clock::time_point now);
  void sendRefresh(Clock::time_point now);
  void sendQuery(DnsMessage& query, bool toMulticast, bool toUnicastHosts);
  bool admit(uint32_t owner);
  void relist(Instance& instance);
  void drop(const std::string& key);
  void changed();
  Clock::time_point nextWork() const;

  std::vector<in_addr> interfaces;
  std::vector<sockaddr_in> unicastTargets;
  std::vector<DnsName> browseNames;
  std::unique_ptr<UdpSocket> multicast, unicast;
  OwnedFd changedRead, changedWrite, wakeRead, wakeWrite;
  std::mutex mutex;
  std::map<std::string, Instance> instances;      // by lowercased label
  std::map<std::string, uint32_t> hostAddresses;  // lowercased host name -> A
  std::map<uint32_t, size_t> perOwner;
  Clock::time_point nextBrowse{}, nextUnicast{};
  Clock::duration browseInterval = std::chrono::seconds(1);
  std::vector<uint8_t> lastSent;
  std::minstd_rand random;
  std::thread thread;
};

}  // namespace kestrel::ndi::discovery
