// A finder's side of the LAN scope: a multicast DNS querier (RFC 6762) for
// the service type of ServiceRecords.h. One per process, shared by every
// finder and lookup that needs it (as python-zeroconf shares one cache
// between its browsers): one thread, one cache of what it heard, the
// questions of all its followers asked once. What it follows:
// - each browse question goes out at once, then 1 s, 2 s, 4 s... apart up
//   to an hour (§5.2): new sources announce themselves, so a network of
//   finders that have seen everything is quiet; each query lists the answers
//   it holds with more than half their TTL left (§7.1), continued over
//   further packets with TC set when they do not fit one. A question a new
//   follower adds goes out at once; one already asked keeps its pace;
// - a question another querier just asked, with at least our known answers,
//   is not asked again (§7.3);
// - each instance's SRV and TXT are asked for again at 80, 85, 90 and 95% of
//   their TTL (§5.2, 2% random added) and dropped at 100%; instances that
//   come due together are asked in one query;
// - an instance belongs to the first address that answered for it: updates
//   and goodbyes (TTL 0) for it from any other address are ignored until it
//   expires (a host renumbered takes over after the TTL);
// - a second address that answers with records of its own contests it: the
//   instance is listed under neither (said once) while both are heard (by
//   one interface: a host on two of our networks answers by both), and
//   a new one is listed only newcomerHold after its first records, so a
//   holder's answer to a new finder makes a contest of an impostor's race; the
//   querier asks for it every contestQuery, and one side's records after
//   the other's contestQuiet of silence settle it for that side (a holder
//   answers at once whatever contradicts its name, so an impostor that
//   keeps sending never outlasts it);
// - a goodbye from its address removes it a second later (§10.1), unless an
//   answer to the one query sent meanwhile keeps it;
// - only what comes from the link is heard (§11): a packet from a source
//   off the subnets of the interface it arrived by is ignored, unless it
//   comes to our own port from a unicast host we ask;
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
#include "LanInterest.h"
#include "OnLink.h"
#include "UdpSocket.h"
#include "WakePipe.h"

namespace kestrel::ndi::discovery {

class LanQuerier {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr size_t maxInstances = 8192;
  static constexpr auto firstBrowseInterval = std::chrono::seconds(1);
  static constexpr auto maxBrowseInterval = std::chrono::hours(1);
  // Each instance is asked for again at this many points of its TTL.
  static constexpr size_t refreshPoints = 4;
  static constexpr auto newcomerHold = std::chrono::milliseconds(300);
  static constexpr auto contestQuery = std::chrono::seconds(2);
  static constexpr auto contestQuiet = std::chrono::seconds(5);

  // The querier of this process on the settings' LAN interfaces, started on
  // first use and stopped when its last user lets go. Throws
  // std::system_error when the group cannot be joined.
  static std::shared_ptr<LanQuerier> shared();

  // `interfaces`: where to multicast. Throws std::system_error.
  explicit LanQuerier(const std::vector<in_addr>& interfaces);
  ~LanQuerier();
  LanQuerier(const LanQuerier&) = delete;
  LanQuerier& operator=(const LanQuerier&) = delete;

  // Starts following for one finder: `groups` as its p_groups (`anyGroup`
  // browses every group); `hosts`, names or addresses, asked by unicast as
  // well every second while it follows (one that does not resolve is
  // skipped; resolving may block). Any thread.
  std::shared_ptr<LanInterest> follow(const std::string& groups, bool anyGroup,
                                      const std::vector<std::string>& hosts);
  void unfollow(const std::shared_ptr<LanInterest>& interest);

  // Sources listed now, URLs made reachable from here, ids merged with this
  // host's own where the answer came from one of its interfaces. Any thread.
  void snapshot(LanInterest& interest, std::vector<SourceRecord>& out);

  // Passive observation (§10.5): a connection to `url` failed; its instance
  // is asked for again at once and dropped unless it answers within a second.
  static void unreachable(const std::string& url);

  // In a well-formed source URL a loopback address names the answering host
  // itself: it becomes `from`. Any other URL passes unchanged.
  static std::string reachableUrl(const std::string& url, in_addr from);

  // The id of a record answered from another host's address `owner`
  // (network order): the id it claims, bound to that address so that no host
  // takes another's place. Its own inverse, so it also gives back the claim.
  static std::array<uint8_t, 16> boundToHost(std::array<uint8_t, 16> id, uint32_t owner);

 private:
  struct Instance {
    std::string label;
    uint32_t owner = 0;     // network order
    uint32_t ownerVia = 0;  // the interface it answered by
    bool hasSrv = false, hasTxt = false;
    DnsRecord srv, txt;
    Clock::time_point received{};  // of the SRV
    Clock::time_point expires = Clock::time_point::max();
    std::array<Clock::time_point, refreshPoints> refresh{};
    size_t stage = 0;  // the next of `refresh`; refreshPoints when all were asked
    int resolveTries = 0;
    Clock::time_point resolveAt{};
    std::string url;  // as listed
    bool listed = false;
    Clock::time_point listAt{};  // not before
    // A second address answering for it, its records, and when each side was last heard.
    uint32_t rival = 0;
    bool rivalHasSrv = false, rivalHasTxt = false;
    DnsRecord rivalSrv, rivalTxt;
    Clock::time_point ownerHeard{}, rivalHeard{}, nextContestQuery{};

    bool refreshing() const { return hasSrv && stage < refreshPoints; }
    // Held with more than half its TTL left, as a known answer is.
    bool fresh(Clock::time_point now) const;
  };
  // One browse question and its own back-off.
  struct Browse {
    DnsName name;
    int followers = 0;
    Clock::time_point next{};
    Clock::duration interval = firstBrowseInterval;
  };

  void run();
  // `unicast`: it came to our own port, not to the group's; `via`: the
  // address of the interface it came by.
  void take(const DnsMessage& message, const sockaddr_in& from, bool unicast, uint32_t via,
            Clock::time_point now);
  void takeRecord(const DnsRecord& r, uint32_t from, uint32_t via, Clock::time_point now);
  void sawQuery(const DnsMessage& query, Clock::time_point now);
  // The next query of `browse` after one sent now or taken as sent: the
  // interval, doubled for the one after.
  void scheduleNextBrowse(Browse& browse, Clock::time_point now);
  void sendBrowses(Clock::time_point now);
  void sendRefresh(Clock::time_point now);
  void sendUnicastBrowse(Clock::time_point now);
  void sendQuery(DnsMessage& query, const std::vector<uint8_t>& bytes, bool toMulticast, bool toUnicastHosts);
  bool browsed(const DnsName& name) const;
  // A TTL-0 record for `instance`: gone in a second unless its holder answers.
  void goodbye(Instance& instance, Clock::time_point now);
  // A record for `instance` from an address that is not its owner.
  void contest(Instance& instance, const DnsRecord& r, uint32_t from, uint32_t via, Clock::time_point now);
  bool admit(uint32_t owner);
  void relist(Instance& instance);
  void drop(const std::string& key);
  void changed();
  Clock::time_point nextWork() const;

  std::vector<in_addr> interfaces;
  OnLink onLink;
  std::unique_ptr<UdpSocket> multicast, unicast;
  WakePipe wake;
  std::mutex mutex;
  std::vector<std::shared_ptr<LanInterest>> interests;
  std::map<std::string, Browse> browses;          // by lowercased name
  std::map<uint32_t, int> unicastHosts;           // address -> followers asking it
  std::map<std::string, Instance> instances;      // by lowercased label
  std::map<std::string, uint32_t> hostAddresses;  // lowercased host name and owner -> A
  std::map<uint32_t, size_t> perOwner;
  size_t contestsReported = 0;
  Clock::time_point nextUnicast{};
  std::vector<uint8_t> lastSent;
  std::minstd_rand random;
  std::thread thread;
};

}  // namespace kestrel::ndi::discovery
