#include "ResponseScheduler.h"

#include <algorithm>

namespace kestrel::ndi::discovery {

std::string ResponseScheduler::key(const DnsRecord& r) {
  std::string key = lowerAscii(nameText(r.name));
  key += '\0';
  key += std::to_string(r.type);
  key += '\0';
  std::vector<uint8_t> data = DnsMessage::canonicalData(r);
  key.append(data.begin(), data.end());
  return key;
}

bool ResponseScheduler::knownAnswer(const DnsMessage& query, const DnsRecord& r) {
  for (const DnsRecord& k : query.answers)
    if (k.ttl >= r.ttl / 2 && k.sameData(r)) return true;
  return false;
}

ResponseScheduler::Clock::time_point ResponseScheduler::allowedAt(const std::string& k,
                                                                  Clock::time_point from) const {
  auto last = lastMulticast.find(k);
  return last == lastMulticast.end() ? from : std::max(from, last->second + minInterval);
}

void ResponseScheduler::schedule(const DnsRecord& r, bool additional, Clock::time_point due, uint32_t asker) {
  const std::string k = key(r);
  due = allowedAt(k, due);
  auto [it, fresh] = pending.try_emplace(k, Pending{r, additional, due, {}});
  if (!fresh) {
    it->second.due = std::min(it->second.due, due);
    it->second.additional = it->second.additional && additional;
  }
  if (it->second.askers.size() < maxAskers) it->second.askers.push_back(asker);
}

void ResponseScheduler::answerNow(const DnsRecord& r, Clock::time_point now) {
  const std::string k = key(r);
  auto last = lastMulticast.find(k);
  const Clock::time_point due =
      last == lastMulticast.end() ? now : std::max(now, last->second + minDefenceInterval);
  pending[k] = {r, false, due, {}};
}

void ResponseScheduler::takeBack(const DnsRecord& r) { pending.erase(key(r)); }

void ResponseScheduler::heard(const DnsRecord& r) {
  auto p = pending.find(key(r));
  if (p != pending.end() && r.ttl >= p->second.record.ttl / 2) pending.erase(p);
}

void ResponseScheduler::takeBackKnown(const DnsMessage& query, uint32_t asker) {
  for (auto it = pending.begin(); it != pending.end();) {
    const auto& askers = it->second.askers;
    const bool onlyThem =
        !askers.empty() && std::all_of(askers.begin(), askers.end(), [&](uint32_t a) { return a == asker; });
    it = onlyThem && knownAnswer(query, it->second.record) ? pending.erase(it) : std::next(it);
  }
}

bool ResponseScheduler::multicastLately(const DnsRecord& r, Clock::time_point now) const {
  auto last = lastMulticast.find(key(r));
  return last != lastMulticast.end() && now - last->second <= std::chrono::seconds(r.ttl) / 4;
}

void ResponseScheduler::sent(const std::vector<DnsRecord>& answers, Clock::time_point now) {
  for (const DnsRecord& r : answers)
    if (r.ttl > 0) lastMulticast[key(r)] = now;
}

ResponseScheduler::Clock::time_point ResponseScheduler::takeDue(Clock::time_point now,
                                                                std::vector<DnsRecord>& answers,
                                                                std::vector<DnsRecord>& additionals) {
  Clock::time_point next = Clock::time_point::max();
  for (auto it = pending.begin(); it != pending.end();) {
    if (it->second.due > now) {
      next = std::min(next, it->second.due);
      ++it;
      continue;
    }
    (it->second.additional ? additionals : answers).push_back(it->second.record);
    it = pending.erase(it);
  }
  return next;
}

}  // namespace kestrel::ndi::discovery
