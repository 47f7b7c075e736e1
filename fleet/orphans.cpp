/*
 * Counts, per hypervisor, the reports that miss an entry placed on it, and turns the counts into
 * orphans. PlacedOn prepares the entries Observe takes; Observe rebuilds the candidates and gives
 * the verdict, while Unchecked only adjusts candidates an earlier Observe found. One mutex guards
 * the map of hypervisors, the list ordering them by last check and candidates_, the sum of all
 * their candidates.
 */
#include "fleet/orphans.hpp"

#include <algorithm>

namespace fleet {

namespace {

bool ListsAny(const std::unordered_set<std::string>& reported,
              const std::vector<std::string>& names) {
  for (const auto& n : names) {
    if (reported.contains(n)) return true;
  }
  return false;
}

}  // namespace

OrphanTracker::OrphanTracker(unsigned grace, std::size_t maxHypervisors, std::size_t maxCandidates)
    : grace_(grace == 0 ? 1 : grace),
      maxHypervisors_(maxHypervisors == 0 ? 1 : maxHypervisors),
      maxCandidates_(maxCandidates) {}

// Only reads: the time of the last check moves in Observe, so repeated calls before it give the
// same answer. An unknown or forgotten hypervisor is due.
bool OrphanTracker::Due(const std::string& hv, Clock::duration every, Clock::time_point now) {
  if (every <= Clock::duration::zero()) return true;
  std::lock_guard lock(mu_);
  const auto it = hvs_.find(hv);
  return it == hvs_.end() || now - it->second.checked >= every;
}

OrphanTracker::Verdict OrphanTracker::Observe(const std::string& hv,
                                              const std::vector<netbox::NbVM>& placed,
                                              const std::unordered_set<std::string>& reported,
                                              Clock::time_point now) {
  Verdict v;
  v.placed = placed.size();
  std::lock_guard lock(mu_);
  auto [it, added] = hvs_.try_emplace(hv);
  Hv& state = it->second;
  if (added) {
    byCheck_.push_front(hv);
  } else {
    byCheck_.splice(byCheck_.begin(), byCheck_, state.age);
  }
  // Splicing keeps the list node and its iterator; for a new hypervisor this sets the iterator
  // first.
  state.age = byCheck_.begin();
  state.checked = now;

  // Built afresh, so an entry that is listed again or no longer placed here loses its count. With
  // a grace of 3, an Observe, an Unchecked and another Observe that all miss it make it ripe.
  std::unordered_map<std::uint64_t, Candidate> next;
  std::vector<std::pair<const netbox::NbVM*, unsigned>> ripe;
  for (const auto& entry : placed) {
    auto names = ReportNames(entry);
    if (ListsAny(reported, names)) continue;
    const auto old = state.candidates.find(entry.Id);
    const unsigned reports = (old == state.candidates.end() ? 0 : old->second.reports) + 1;
    next[entry.Id] = Candidate{reports, std::move(names)};
    if (reports >= grace_) ripe.emplace_back(&entry, reports);
  }
  candidates_ -= state.candidates.size();
  state.candidates = std::move(next);
  candidates_ += state.candidates.size();

  v.wouldBe = ripe.size();
  // With 12 placed, 7 ripe are spared (14 > 12) but 6 are not; 5 ripe never are. The counts stay,
  // so the next check judges them again.
  v.spared = ripe.size() > kSpareAbove && 2 * ripe.size() > v.placed;
  if (!v.spared) {
    for (const auto& [entry, reports] : ripe) v.orphans.push_back({*entry, reports});
  }
  // The hypervisor just observed is at the front and is never dropped, even if its candidates
  // alone exceed the bound.
  while (hvs_.size() > maxHypervisors_ || (candidates_ > maxCandidates_ && hvs_.size() > 1)) {
    dropOldest();
  }
  return v;
}

void OrphanTracker::Unchecked(const std::string& hv,
                              const std::unordered_set<std::string>& reported) {
  std::lock_guard lock(mu_);
  const auto it = hvs_.find(hv);
  // Without an earlier check there is nothing to count: the report alone does not tell what NetBox
  // places here.
  if (it == hvs_.end()) return;
  auto& candidates = it->second.candidates;
  for (auto c = candidates.begin(); c != candidates.end();) {
    if (ListsAny(reported, c->second.names)) {
      c = candidates.erase(c);
      --candidates_;
    } else {
      ++c->second.reports;
      ++c;
    }
  }
}

void OrphanTracker::dropOldest() {
  const auto it = hvs_.find(byCheck_.back());
  candidates_ -= it->second.candidates.size();
  hvs_.erase(it);
  byCheck_.pop_back();
}

std::size_t OrphanTracker::Hypervisors() const {
  std::lock_guard lock(mu_);
  return hvs_.size();
}

std::size_t OrphanTracker::Candidates() const {
  std::lock_guard lock(mu_);
  return candidates_;
}

std::vector<std::string> ReportNames(const netbox::NbVM& entry) {
  std::vector<std::string> names;
  if (entry.Name) names.push_back(*entry.Name);
  // Compares the optionals, so a display name without a name is kept too.
  if (entry.Display && entry.Display != entry.Name) names.push_back(*entry.Display);
  std::sort(names.begin(), names.end());
  return names;
}

bool NamesHypervisor(const netbox::NbVM& entry, const std::string& hv) {
  if (!entry.CustomFields) return false;
  const auto* node = entry.CustomFields->if_contains("hv_node");
  return node && node->is_string() &&
         std::string_view(node->get_string().data(), node->get_string().size()) == hv;
}

std::vector<netbox::NbVM> PlacedOn(std::vector<std::optional<netbox::NbVM>>& entries,
                                   const std::string& hv) {
  std::vector<netbox::NbVM> out;
  for (auto& entry : entries) {
    // Matches are moved out, so the caller must not read those elements of `entries` afterwards.
    if (entry && NamesHypervisor(*entry, hv)) out.push_back(std::move(*entry));
  }
  return out;
}

}  // namespace fleet
