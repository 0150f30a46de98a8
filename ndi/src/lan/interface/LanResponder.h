// Answers multicast DNS (RFC 6762) for this process's LAN-scope sources,
// each a DNS-SD service instance (ServiceRecords.h). One per process, shared
// by the adverts that need it; its thread runs while any of them lives.
//
// It shares UDP 5353 with every other responder of the host and joins
// 224.0.0.251 on the interfaces named in the settings only. What it follows:
// - probing (§8.1) three times 250 ms apart before a name is used; a name
//   another host already answers for, or wins the tie-break (§8.2) for, is
//   renamed "NAME (2)", "NAME (3)"... (§9) and probed again;
// - announcing (§8.3) three times, 1 s then 2 s apart;
// - answers multicast, 20-120 ms after the query (aggregated), each record
//   at most once a second per interface (§6), none the query already knows
//   with at least half its TTL (§7.1), none another responder sent meanwhile
//   (§7.4); a question with the QU bit gets a unicast answer unless the
//   record was multicast within a quarter of its TTL (§5.4); a query from
//   a port other than 5353 gets a unicast answer with TTL 10 (§6.7), and
//   the goodbyes of the next 15 s by unicast as well;
// - unicast answers within a budget per querier address, so one address
//   asking a flood of questions spends only its own share;
// - goodbyes (§10.1): TTL 0 for a withdrawn source's records;
// - a name it holds that another host claims, or says goodbye for, is
//   defended by answering at once; the claimant renames when it follows the
//   rules, and finders list neither while both answer;
// - answers from off the link (§11: a source off the subnets of the
//   interface they came by, multicast or unicast) are not heard; queries
//   from anywhere are answered, unicast hosts asking from other subnets.
// The jobs live apart: NameClaim (probing, renaming, announcing),
// ResponseScheduler (the multicast answers of an interface), QuerierBudget
// (the unicast budget), DnsPacker (the datagrams); this class takes the
// packets in and holds the sources.
#pragma once

#include <netinet/in.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "DiscoveryMessage.h"
#include "DnsMessage.h"
#include "InstanceRecords.h"
#include "NameClaim.h"
#include "OnLink.h"
#include "QuerierBudget.h"
#include "ResponseScheduler.h"
#include "UdpSocket.h"
#include "WakePipe.h"

namespace kestrel::ndi::discovery {

class LanResponder {
 public:
  using Clock = std::chrono::steady_clock;
  // Services one process answers for: bounds memory and the answer burst.
  static constexpr size_t maxServices = 4096;

  // The responder of this process, started on first use. Throws
  // std::system_error when the port or the group cannot be joined.
  static std::shared_ptr<LanResponder> shared();

  // On the settings' LAN interfaces.
  LanResponder();
  explicit LanResponder(const std::vector<in_addr>& interfaces);
  // Wakes and joins the thread; never throws.
  ~LanResponder();
  LanResponder(const LanResponder&) = delete;
  LanResponder& operator=(const LanResponder&) = delete;

  // Starts probing for `record` (its id, display name, groups and URL);
  // announced within about a second unless its name is taken. Any thread.
  void publish(const SourceRecord& record);
  // Sends the goodbyes of `id`'s records and forgets it. Any thread; does
  // not block.
  void withdraw(const std::array<uint8_t, 16>& id);
  // The instance label `id` answers under once probed; empty before.
  std::string label(const std::array<uint8_t, 16>& id);

 private:
  struct Service {
    SourceRecord record;
    uint16_t port = 0;
    NameClaim claim;
  };
  struct Interface {
    in_addr address;
    DnsName host;
  };

  void run();
  void handle(const DnsMessage& message, const sockaddr_in& from, size_t interface, Clock::time_point now);
  void handleQuery(const DnsMessage& query, const sockaddr_in& from, size_t interface, Clock::time_point now);
  void handleResponse(const DnsMessage& response, size_t interface, Clock::time_point now);
  void advance(Service& service, Clock::time_point now);
  void rename(Service& service, Clock::time_point now);
  Clock::time_point flushDue(Clock::time_point now);

  InstanceRecords serviceRecords(const Service& service, size_t interface, uint32_t ttl) const;
  DnsRecord addressRecord(size_t interface, uint32_t ttl) const;
  // What answers `question` on `interface`, with the additionals it brings.
  void answersFor(const DnsQuestion& question, size_t interface, std::vector<DnsRecord>& answers,
                  std::vector<DnsRecord>& additionals) const;
  void sendRecords(size_t interface, const sockaddr_in& to, const DnsMessage& head,
                   const std::vector<DnsRecord>& answers, const std::vector<DnsRecord>& additionals);
  void sendMulticast(size_t interface, const std::vector<DnsRecord>& answers,
                     const std::vector<DnsRecord>& additionals);

  std::vector<Interface> interfaces;
  OnLink onLink;
  UdpSocket socket;
  WakePipe wakePipe;
  std::mutex mutex;  // everything below; the thread holds it while it works
  std::map<std::array<uint8_t, 16>, Service> services;
  std::vector<ResponseScheduler> schedulers;  // per interface
  QuerierBudget budget;
  // Plain DNS queriers heard lately (address and port): they hear no
  // multicast, so goodbyes go to them by unicast too.
  std::vector<std::pair<sockaddr_in, Clock::time_point>> legacyQueriers;
  std::minstd_rand random;
  std::thread thread;
};

}  // namespace kestrel::ndi::discovery
