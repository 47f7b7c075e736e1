/*
 * Pairs a hash map of entries with a list of pointers to its keys, so refreshing or dropping one
 * entry never scans the rest. Record refreshes or adds a name, and Read prunes by time alone,
 * ignoring list order. Both take mu_, which ForgetFront expects to be held already. An entry and
 * its list node are added and removed together.
 */
#include "fleet/hypervisor_liveness.hpp"

#include <algorithm>

namespace fleet {

HypervisorLiveness::HypervisorLiveness(std::size_t capacity, Clock::duration forgetAfter)
    : capacity_(std::max<std::size_t>(capacity, 1)), forgetAfter_(forgetAfter) {}

void HypervisorLiveness::ForgetFront(Clock::time_point cutoff, std::size_t most) {
  for (; most > 0 && !byAge_.empty(); --most) {
    auto it = entries_.find(*byAge_.front());
    if (it->second.at > cutoff) return;
    byAge_.pop_front();
    entries_.erase(it);
  }
}

bool HypervisorLiveness::Record(std::string_view hypervisor, std::size_t vms,
                                Clock::time_point now) {
  if (hypervisor.empty() || hypervisor.size() > kMaxNameBytes) return false;
  std::lock_guard lock(mu_);
  ForgetFront(now - forgetAfter_, kForgetPerRecord);
  if (auto it = entries_.find(hypervisor); it != entries_.end()) {
    it->second.at = now;
    it->second.vms = vms;
    // Relinks the node without replacing it, so the stored age iterator stays valid.
    byAge_.splice(byAge_.end(), byAge_, it->second.age);
    return true;
  }
  while (entries_.size() >= capacity_) {
    // The front pointer is what finds the entry, so the pop comes second; by then the pointer
    // dangles and is only discarded.
    entries_.erase(entries_.find(*byAge_.front()));
    byAge_.pop_front();
  }
  auto [it, added] = entries_.emplace(std::string(hypervisor), Entry{now, vms, {}});
  it->second.age = byAge_.insert(byAge_.end(), &it->first);
  return true;
}

std::vector<HypervisorLiveness::Report> HypervisorLiveness::Read(Clock::time_point now) {
  const auto cutoff = now - forgetAfter_;
  std::lock_guard lock(mu_);
  std::vector<Report> out;
  out.reserve(entries_.size());
  // The whole pass, not only the front: a clock set back may have left an old entry behind a
  // newer one.
  for (auto it = entries_.begin(); it != entries_.end();) {
    if (it->second.at <= cutoff) {
      byAge_.erase(it->second.age);
      it = entries_.erase(it);
      continue;
    }
    out.push_back(Report{it->first, it->second.at, it->second.vms});
    ++it;
  }
  return out;
}

std::size_t HypervisorLiveness::Size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

}  // namespace fleet
