// What NetBox held for each VM the last time it was found correct: its object URL and the four
// wanted values, and when. A later report that wants the same values within the recheck
// duration needs neither a lookup nor an update. Bounded: past kCapacity entries the one used
// longest ago is dropped, and that VM simply takes the normal path on its next report.
// Safe for concurrent use; sharded so documents of many hypervisors rarely meet on one lock.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

namespace fleet {

class ChangeCache {
 public:
  using Clock = std::chrono::steady_clock;
  // About 250 bytes an entry with the name, URL and values of a typical VM: some 60 MiB full.
  static constexpr std::size_t kCapacity = 250'000;

  ChangeCache(std::string nbUri, std::chrono::nanoseconds recheck,
              std::size_t capacity = kCapacity);

  // The NetBox the entries describe; a cache for another one starts empty.
  const std::string& NbUri() const { return nbUri_; }
  std::chrono::nanoseconds Recheck() const { return recheck_; }

  // How long ago the VM was found holding `wanted`, when that is less than the recheck duration.
  std::optional<Clock::duration> Fresh(const std::string& name, const std::string& wanted,
                                       Clock::time_point now = Clock::now());
  // The VM was found correct, or made so, at `now`.
  void Remember(const std::string& name, const std::string& url, const std::string& wanted,
                Clock::time_point now = Clock::now());
  void Forget(const std::string& name);

  std::size_t Size() const;

 private:
  struct Entry {
    std::string url;
    std::string wanted;
    Clock::time_point at;
    std::list<std::string>::iterator age;  // place in the shard's order of use
  };
  struct Shard {
    mutable std::mutex mu;
    std::unordered_map<std::string, Entry> entries;
    std::list<std::string> byUse;  // most recently used first
  };
  static constexpr std::size_t kShards = 16;

  Shard& ShardOf(const std::string& name);

  std::string nbUri_;
  std::chrono::nanoseconds recheck_;
  std::size_t perShard_;
  std::array<Shard, kShards> shards_;
};

}  // namespace fleet
