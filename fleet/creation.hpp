// The decisions of creating in NetBox the VMs it lacks, and their bounded state: which names
// may be created, where a hypervisor's VMs go (the cluster of the device that stands for it),
// what is remembered of that per hypervisor, and how many creations one report may make. No
// I/O and no logging.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "netbox/records.hpp"

namespace fleet {

// NetBox's longest VM name, in characters.
inline constexpr std::size_t kMaxVmNameLength = 64;
// The most VMs one report may create; the rest wait for its next report, so that a faulty agent
// cannot flood NetBox.
inline constexpr std::size_t kMaxCreationsPerReport = 1000;

// Whether a VM that NetBox lacks may be created under its name: never a blank one (NetBox strips
// it to nothing), one longer than NetBox takes, nor one with blanks at either end (NetBox would
// store it stripped, and no later report would find it under the name it reports).
enum class NameFit { Fits, Blank, TooLong, Padded };
NameFit FitOfName(std::string_view name);

// Where a hypervisor's new VMs go.
struct Placement {
  std::uint64_t cluster = 0;
  std::optional<std::uint64_t> device;  // the hypervisor's device, named as their host
};

// The placement the devices found under one name give: exactly one device, and it has a
// cluster. Several (device names are unique only per site) or one without a cluster give none.
std::optional<Placement> PlacementOf(const std::vector<netbox::NbPlace>& devices);

// What the device lookup of each hypervisor found (a placement, or none), remembered for `ttl`
// and for at most `maxHypervisors` hypervisors: past that the one remembered longest ago is
// forgotten. About 150 bytes a hypervisor of an ordinary name: some 15 MiB full. Safe for
// concurrent use.
class DeviceMemory {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::minutes kTtl{10};
  static constexpr std::size_t kMaxHypervisors = 100'000;

  explicit DeviceMemory(Clock::duration ttl = kTtl, std::size_t maxHypervisors = kMaxHypervisors)
      : ttl_(ttl), max_(maxHypervisors) {}

  // What was found for the hypervisor, unless that is older than the ttl or forgotten: the
  // outer optional says whether anything is remembered.
  std::optional<std::optional<Placement>> Find(const std::string& hypervisor,
                                               Clock::time_point now);
  void Remember(const std::string& hypervisor, std::optional<Placement> found,
                Clock::time_point now);
  std::size_t Size() const;

 private:
  struct Entry {
    std::optional<Placement> found;
    Clock::time_point at;
    std::list<std::string>::iterator age;
  };
  Clock::duration ttl_;
  std::size_t max_;
  mutable std::mutex mu_;
  std::list<std::string> byAge_;  // the oldest first
  std::unordered_map<std::string, Entry> entries_;
};

}  // namespace fleet
