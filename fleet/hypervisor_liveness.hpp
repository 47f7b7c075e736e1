// The last verified report of each hypervisor: when it came (UNIX time) and how many VMs it
// listed, behind the per-hypervisor gauges. Prometheus, which keeps them across restarts of
// tarvex and across instances, finds the hypervisors that fell silent; this only keeps the set
// of hypervisors, and so the gauges' label set, bounded:
// - a hypervisor not heard from for kForgetAfter (7 days) is forgotten: a few at each Record,
//   all of them at each Read;
// - at most kCapacity hypervisors (100,000); past that, the one heard from longest ago is
//   dropped, and comes back with its next report;
// - an empty name, or one longer than kMaxNameBytes (255, longer than any DNS name), is not
//   kept.
// Memory (measured with glibc's allocator): about 160 bytes an entry whose name has at most 23
// bytes (a hash node, a list node, a bucket and the name), and about the name's length beyond
// that; 15 to 20 MiB with 100,000 hypervisors of ordinary names.
// Safe for concurrent use: one lock, held for a Record (one look-up) or a Read (one pass).
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace fleet {

class HypervisorLiveness {
 public:
  using Clock = std::chrono::system_clock;
  static constexpr std::size_t kCapacity = 100'000;
  static constexpr std::chrono::hours kForgetAfter{7 * 24};
  static constexpr std::size_t kMaxNameBytes = 255;

  // What the last report of one hypervisor said.
  struct Report {
    std::string hypervisor;
    Clock::time_point at;
    std::size_t vms = 0;
  };

  explicit HypervisorLiveness(std::size_t capacity = kCapacity,
                              Clock::duration forgetAfter = kForgetAfter);

  // A verified report of `hypervisor` that listed `vms` VMs, received at `now`. False when the
  // name is not kept (empty or too long).
  bool Record(std::string_view hypervisor, std::size_t vms, Clock::time_point now = Clock::now());

  // Every hypervisor heard from less than the forgetting time before `now`, in no particular
  // order; the others are forgotten.
  std::vector<Report> Read(Clock::time_point now = Clock::now());

  std::size_t Size() const;

 private:
  struct Entry {
    Clock::time_point at;
    std::size_t vms = 0;
    std::list<const std::string*>::iterator age;  // place in byAge_
  };
  // Finds a std::string key by a std::string_view without making a string of it.
  struct NameHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept {
      return std::hash<std::string_view>{}(s);
    }
  };
  // The most expired entries a Record forgets: enough to keep up, never a long pause.
  static constexpr std::size_t kForgetPerRecord = 16;

  // Forgets, from the front of byAge_, at most `most` entries heard from at `cutoff` or before.
  void ForgetFront(Clock::time_point cutoff, std::size_t most);

  std::size_t capacity_;
  Clock::duration forgetAfter_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, Entry, NameHash, std::equal_to<>> entries_;
  // The keys of entries_ (which never move), the one recorded longest ago first.
  std::list<const std::string*> byAge_;
};

}  // namespace fleet
