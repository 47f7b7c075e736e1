/*
 * Judges names and device lookups without state, and keeps lookup results in a map beside a list
 * in order of remembering; each entry holds its list position, so both are changed together under
 * one lock.
 */
#include "fleet/creation.hpp"

#include "netbox/url.hpp"

namespace fleet {

NameFit FitOfName(std::string_view name) {
  if (netbox::BlankFilterValue(name)) return NameFit::Blank;
  if (netbox::StoredNameLength(name) > kMaxVmNameLength) return NameFit::TooLong;
  if (netbox::StrippedOnStore(name)) return NameFit::Padded;
  return NameFit::Fits;
}

std::optional<Placement> PlacementOf(const std::vector<netbox::NbPlace>& devices) {
  if (devices.size() != 1 || !devices[0].Cluster) return std::nullopt;
  return Placement{.cluster = *devices[0].Cluster, .device = devices[0].Id};
}

std::optional<std::optional<Placement>> DeviceMemory::Find(const std::string& hypervisor,
                                                           Clock::time_point now) {
  std::lock_guard lock(mu_);
  const auto it = entries_.find(hypervisor);
  if (it == entries_.end()) return std::nullopt;
  // An entry exactly ttl old is already expired; a hit does not renew its age.
  if (now - it->second.at >= ttl_) {
    byAge_.erase(it->second.age);
    entries_.erase(it);
    return std::nullopt;
  }
  // A remembered "none" comes back as a filled outer optional around an empty one, unlike the
  // nullopt of a miss.
  return it->second.found;
}

void DeviceMemory::Remember(const std::string& hypervisor, std::optional<Placement> found,
                            Clock::time_point now) {
  // With a maximum of 0 the eviction loop below would call front() on an empty list.
  if (max_ == 0) return;
  std::lock_guard lock(mu_);
  if (const auto it = entries_.find(hypervisor); it != entries_.end()) {
    byAge_.erase(it->second.age);
    entries_.erase(it);
  }
  while (entries_.size() >= max_) {
    entries_.erase(byAge_.front());
    byAge_.pop_front();
  }
  byAge_.push_back(hypervisor);
  entries_.emplace(hypervisor, Entry{found, now, std::prev(byAge_.end())});
}

std::size_t DeviceMemory::Size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

}  // namespace fleet
