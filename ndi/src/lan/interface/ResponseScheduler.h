// The multicast answers of one interface waiting to go, as Avahi's response
// scheduler keeps them: by record (name, type and data; the TTL aside), each
// with when it is due and who asked. A record goes at most once a second
// (RFC 6762 §6); one another responder sent meanwhile is taken back (§7.4).
// Not thread-safe.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "DnsMessage.h"

namespace kestrel::ndi::discovery {

class ResponseScheduler {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr auto minInterval = std::chrono::seconds(1);
  // A defence may go sooner, but never within this of the last (§6).
  static constexpr auto minDefenceInterval = std::chrono::milliseconds(250);
  static constexpr size_t maxAskers = 8;

  // The record as scheduled: name (lowercased), type and data.
  static std::string key(const DnsRecord& record);

  // An answer for `asker` (network order) due at `due`, or a second after
  // its last multicast; an additional stays one only while nobody asked
  // for it outright.
  void schedule(const DnsRecord& record, bool additional, Clock::time_point due, uint32_t asker);
  // A defence of a name or of a record another host contradicts: due at
  // once, or minDefenceInterval after its last multicast, replacing what
  // waited for it.
  void answerNow(const DnsRecord& record, Clock::time_point now);
  // Nothing waits for `record` any more (its goodbye goes).
  void takeBack(const DnsRecord& record);
  // Another responder sent `record`: ours waits no more when it holds at
  // least half our TTL.
  void heard(const DnsRecord& record);
  // Known answers of `asker`, continued in a packet of their own: what only
  // it asked for and already knows is taken back.
  void takeBackKnown(const DnsMessage& knownAnswers, uint32_t asker);
  // Whether `record` was multicast within a quarter of its TTL (§5.4).
  bool multicastLately(const DnsRecord& record, Clock::time_point now) const;
  // `answers` went out by multicast now.
  void sent(const std::vector<DnsRecord>& answers, Clock::time_point now);
  // Moves what is due into `answers` and `additionals`; returns when the
  // next falls due (Clock::time_point::max() for none).
  Clock::time_point takeDue(Clock::time_point now, std::vector<DnsRecord>& answers,
                            std::vector<DnsRecord>& additionals);

  // A known answer in `query` with at least half the TTL of `record` (§7.1).
  static bool knownAnswer(const DnsMessage& query, const DnsRecord& record);

 private:
  struct Pending {
    DnsRecord record;
    bool additional = false;
    Clock::time_point due;
    std::vector<uint32_t> askers;
  };
  Clock::time_point allowedAt(const std::string& key, Clock::time_point from) const;

  std::map<std::string, Pending> pending;
  std::map<std::string, Clock::time_point> lastMulticast;
};

}  // namespace kestrel::ndi::discovery
