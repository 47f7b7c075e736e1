/*
 * Keeps waiting PATCHes in arrival order, with their total size in bytes_. Add appends, Ready
 * judges whether a list should go, and Take removes one and counts it in flight until Done. Take
 * does not check the in-flight bound itself, so Ready has to be asked first.
 */
#include "fleet/patch_lists.hpp"

#include <unordered_set>

namespace fleet {

std::uint64_t PatchLists::Add(std::uint64_t id, std::size_t bytes, Clock::time_point now) {
  const std::uint64_t ticket = ++nextTicket_;
  waiting_.push_back({ticket, id, bytes, now});
  bytes_ += bytes;
  return ticket;
}

bool PatchLists::Ready(Clock::time_point now) const {
  if (waiting_.empty() || AtCapacity()) return false;
  return waiting_.size() >= limits_.maxObjects || bytes_ >= limits_.maxBytes || members_ == 0 ||
         now >= waiting_.front().since + limits_.linger;
}

std::vector<std::uint64_t> PatchLists::Take() {
  std::vector<std::uint64_t> tickets;
  std::unordered_set<std::uint64_t> ids;
  std::size_t bytes = 0;
  for (auto it = waiting_.begin(); it != waiting_.end() && tickets.size() < limits_.maxObjects;) {
    // The first is taken whatever its size; otherwise one larger than maxBytes would never leave.
    const bool fits = tickets.empty() || bytes + it->bytes <= limits_.maxBytes;
    if (fits && ids.insert(it->id).second) {
      tickets.push_back(it->ticket);
      bytes += it->bytes;
      bytes_ -= it->bytes;
      it = waiting_.erase(it);
    } else {
      ++it;
    }
  }
  if (!tickets.empty()) ++inFlight_;
  return tickets;
}

std::optional<PatchLists::Clock::time_point> PatchLists::Deadline() const {
  if (waiting_.empty()) return std::nullopt;
  return waiting_.front().since + limits_.linger;
}

}  // namespace fleet
