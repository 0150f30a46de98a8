// A finder's side of the unicast DNS zone: standard queries to the
// configured server only, from a thread of its own shared by the process's
// finders.
// - the zone's SOA is asked for every second while a finder follows the
//   browser (every ZoneRecords::checkSeconds otherwise, for a process that
//   only publishes); only when its serial changes
//   is the PTR set of _kestrelvid._tcp.<domain> asked for again (over TCP
//   when truncated), so a quiet zone costs one small query a second;
// - a name new to the PTR set gets its SRV, TXT and the A records of the
//   SRV's host asked for (at most maxLookUpsPerPoll names a poll, and only
//   while a finder follows: a process that only publishes asks them of the
//   few neighbours it checks, see resolve()); a name gone from it is
//   dropped; one whose lookup got no answer is asked again at the next poll;
// - records that do not parse leave their instance out, said at most once
//   a second.
// A source's URL lists only the addresses of its A records, at its SRV's
// port; its publisher is the first of those addresses.
//
// Thread rule: thread-safe; snapshot() never waits for the network.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "DiscoveryMessage.h"
#include "DnsMessage.h"
#include "Report.h"
#include "ServerExchange.h"
#include "WakePipe.h"

namespace kestrel::ndi::unicast {

class ZoneBrowser {
 public:
  static constexpr int pollIntervalMs = 1000;
  // Instances kept at most: one PTR answer of 64 KB holds fewer.
  static constexpr size_t maxInstances = 4096;

  // The process's browser of the settings' zone; null when there is none.
  static std::shared_ptr<ZoneBrowser> shared();

  // `ownAddresses`: this host's, whose sources keep the ids they claim.
  ZoneBrowser(discovery::DnsName domain, const sockaddr_in& server, std::vector<in_addr> ownAddresses);
  ~ZoneBrowser();
  ZoneBrowser(const ZoneBrowser&) = delete;
  ZoneBrowser& operator=(const ZoneBrowser&) = delete;

  void snapshot(std::vector<discovery::SourceRecord>& out);

  // An instance as the zone holds it, for the publishers that check their
  // neighbours (ZoneRegistrar).
  struct Listing {
    discovery::DnsName name;
    discovery::DnsRecord srv;
    std::vector<in_addr> addresses;
    std::string groups;
  };
  // Every instance name of the PTR set, by lowercase name (the records only
  // where looked up already); false while the PTR set has not been read yet.
  bool listing(std::map<std::string, discovery::DnsName>& out);
  // The records of the instance of `key`, looked up now if they were not
  // yet; false when they do not parse or no answer came. Blocks.
  bool resolve(const std::string& key, Listing& out);
  static std::string nameKey(const discovery::DnsName& name);
  // Readable when the list changed since the last snapshot(); for poll().
  int fd() const { return changedPipe.readFd(); }
  // A finder that follows the zone: the SOA is asked every second while
  // there is one.
  void follow();
  void unfollow() { --followers; }
  // Queries sent since the browser started.
  uint64_t queriesSent() const { return queries.load(); }

 private:
  static constexpr size_t maxLookUpsPerPoll = 1024;

  enum class State : uint8_t { pending, parsed, refused };
  struct Instance {
    discovery::SourceRecord record;
    Listing listing;
    State state = State::pending;
  };

  void run();
  // One query; false when no answer came or the server answered an error.
  bool query(const discovery::DnsName& name, uint16_t type, discovery::DnsMessage& answer);
  // Fills `out` from the server: parsed, refused (said), or pending when no
  // answer came.
  State lookUp(const discovery::DnsName& name, Instance& out);
  // Looks up pending instances, at most maxLookUpsPerPoll; true when the
  // list changed.
  bool lookUpPending();

  const discovery::DnsName domain;
  const ServerExchange server;
  const std::vector<in_addr> ownAddresses;
  report::Refusals unparsed{"zone record"};
  std::atomic<uint64_t> queries{0};
  std::atomic<int> followers{0};

  std::mutex mutex;  // guards instances, stopping
  std::condition_variable wake;
  std::map<std::string, Instance> instances;  // by the lowercase instance name
  bool stopping = false;
  bool listed = false;  // a PTR set was read
  discovery::WakePipe changedPipe;
  std::thread thread;
};

}  // namespace kestrel::ndi::unicast
