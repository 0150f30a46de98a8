// Registers this process's sources in the unicast DNS zone of the settings,
// by dynamic updates (RFC 2136) signed with the configured TSIG key: each
// source by one update when published (its instance name claimed with the
// prerequisite that it is unused, renamed "NAME (2)" and on if it is taken),
// removed by one update when withdrawn. A server that refuses is said once
// per reason (tried again at each check); one that does not answer is asked
// again 1 to 3 s later. Never sends an update unsigned.
//
// Records of a publisher that died stay in the zone (the servers keep no
// leases), so publishers look after each other: every
// ZoneRecords::checkSeconds each registrar takes the zone's instances in
// name order (from the process's ZoneBrowser) and, after each of its own,
// connects to the next instances of other publishers at their SRV port and
// A addresses, one after another, until one answers (at most
// maxProbesPerCheck), so a host's run of dead sources goes in one check. An instance
// that answered no connection at ZoneRecords::failedChecksToRemove checks in
// a row is removed, with the prerequisite that its SRV is still the one
// probed (a source registered again meanwhile stays). Each instance is
// probed by about one publisher, so the cost is one connection per
// publisher per check whatever the zone's size; no periodic update changes
// the zone's serial, which keeps finders quiet. An own source missing from
// the zone at two checks in a row is registered again. When the only
// publishers left have all died, their records stay until one comes back.
//
// Thread rule: thread-safe; publish() does not block, withdraw() waits for
// the server up to two seconds; one thread of its own registers and checks.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "DiscoveryMessage.h"
#include "DnsMessage.h"
#include "ServerExchange.h"
#include "TsigKey.h"
#include "ZoneBrowser.h"

namespace kestrel::ndi::unicast {

class ZoneRegistrar {
 public:
  static constexpr int maxProbesPerCheck = 8;
  static constexpr int probeTimeoutMs = 1000;

  // The process's registrar; null when the settings name no zone, or no
  // usable key (said once, with why: the sources stay off the zone).
  static std::shared_ptr<ZoneRegistrar> shared();

  ZoneRegistrar(discovery::DnsName domain, const sockaddr_in& server, TsigKey key,
                std::vector<in_addr> addresses, std::shared_ptr<ZoneBrowser> browser);
  ~ZoneRegistrar();
  ZoneRegistrar(const ZoneRegistrar&) = delete;
  ZoneRegistrar& operator=(const ZoneRegistrar&) = delete;

  void publish(const discovery::SourceRecord& record);
  void withdraw(const std::array<uint8_t, 16>& id);

  // Whether a connection to `address`:`port` is accepted within `timeoutMs`.
  static bool answers(in_addr address, uint16_t port, int timeoutMs);

 private:
  struct Source {
    discovery::SourceRecord record;
    std::string label;  // empty until the server took it
    bool tried = false;
    // Set when the server did not answer: tried again then, not at the check.
    std::chrono::steady_clock::time_point retryAt{};
    int suffix = 1;
    int missingChecks = 0;
  };

  void run();
  // One signed update; the response code, or -1 when no answer came (said
  // once).
  int update(const std::vector<discovery::DnsRecord>& prerequisites,
             const std::vector<discovery::DnsRecord>& updates);
  void registerSource(Source& s);
  std::vector<discovery::DnsRecord> removal(const Source& s) const;
  // The neighbour check; called with `lock` held, which it lets go while it
  // connects.
  void check(std::unique_lock<std::mutex>& lock);

  const discovery::DnsName domain;
  const ServerExchange server;
  const TsigKey key;
  const std::vector<in_addr> addresses;
  const std::shared_ptr<ZoneBrowser> browser;

  std::mutex mutex;  // guards sources, failedChecks, stopping; held across updates
  std::condition_variable wake;
  std::map<std::array<uint8_t, 16>, Source> sources;
  std::map<std::string, int> failedChecks;  // by instance name key
  bool stopping = false;
  std::thread thread;
};

}  // namespace kestrel::ndi::unicast
