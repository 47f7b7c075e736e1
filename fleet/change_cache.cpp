/*
 * Keeps in each shard a map of entries and a list of names by use, changed together under the
 * shard's lock so that both hold the same names. Remember fills an entry, Fresh answers from it
 * until it reaches the recheck age, and Forget drops it. Each entry stores its list position, so
 * reordering needs no search.
 */
#include "fleet/change_cache.hpp"

#include <algorithm>
#include <functional>

namespace fleet {

// Each shard gets an equal part, at least 1: 250000 / 16 gives 15625, while a capacity of 5 still
// allows 16 entries in all.
ChangeCache::ChangeCache(std::string nbUri, std::chrono::nanoseconds recheck, std::size_t capacity)
    : nbUri_(std::move(nbUri)),
      recheck_(recheck),
      perShard_(std::max<std::size_t>(1, capacity / kShards)) {}

ChangeCache::Shard& ChangeCache::ShardOf(const std::string& name) {
  return shards_[std::hash<std::string>{}(name) % kShards];
}

std::optional<ChangeCache::Clock::duration> ChangeCache::Fresh(const std::string& name,
                                                               const std::string& wanted,
                                                               Clock::time_point now) {
  Shard& shard = ShardOf(name);
  std::lock_guard lock(shard.mu);
  auto it = shard.entries.find(name);
  if (it == shard.entries.end()) return std::nullopt;
  Entry& e = it->second;
  const auto age = now - e.at;
  if (age >= recheck_ || age < Clock::duration::zero()) {
    // The list node goes first, because its iterator lives in the entry erased next.
    shard.byUse.erase(e.age);
    shard.entries.erase(it);
    return std::nullopt;
  }
  if (e.wanted != wanted) return std::nullopt;
  // A skip is a use, not a confirmation: the time of the check stays, so it expires.
  shard.byUse.splice(shard.byUse.begin(), shard.byUse, e.age);
  return age;
}

void ChangeCache::Remember(const std::string& name, const std::string& url,
                           const std::string& wanted, Clock::time_point now) {
  Shard& shard = ShardOf(name);
  std::lock_guard lock(shard.mu);
  auto it = shard.entries.find(name);
  if (it != shard.entries.end()) {
    Entry& e = it->second;
    e.url = url;
    e.wanted = wanted;
    e.at = now;
    shard.byUse.splice(shard.byUse.begin(), shard.byUse, e.age);
    return;
  }
  if (shard.entries.size() >= perShard_) {
    // The map entry goes first: back() refers to the name inside the node that pop_back destroys.
    shard.entries.erase(shard.byUse.back());
    shard.byUse.pop_back();
  }
  shard.byUse.push_front(name);
  shard.entries.emplace(name, Entry{url, wanted, now, shard.byUse.begin()});
}

void ChangeCache::Forget(const std::string& name) {
  Shard& shard = ShardOf(name);
  std::lock_guard lock(shard.mu);
  auto it = shard.entries.find(name);
  if (it == shard.entries.end()) return;
  shard.byUse.erase(it->second.age);
  shard.entries.erase(it);
}

std::size_t ChangeCache::Size() const {
  std::size_t n = 0;
  // Shards are locked one after another, so under concurrent changes the sum may match no single
  // moment.
  for (const auto& shard : shards_) {
    std::lock_guard lock(shard.mu);
    n += shard.entries.size();
  }
  return n;
}

}  // namespace fleet
