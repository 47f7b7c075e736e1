// Which waiting PATCHes go out together as one bulk update of NetBox's VM list, and when. The
// PATCHes of VMs that many documents decide at about the same time are gathered: a list goes
// as soon as it is full, as soon as no VM task that could still add to it is at work, or once
// its oldest PATCH has waited the linger, whichever comes first; and only while fewer lists
// than the bound are in flight. Decisions only, no I/O and no locking: the caller holds a lock.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

namespace fleet {

// NetBox applies a list of 50 VMs in about a second, 3.7 times less work than 50 single PATCHes
// and far inside its server's 30 s worker timeout; a list's body stays below a MiB whatever the
// titles hold. It gives each list one worker for its whole length, so few go at once.
inline constexpr std::size_t kMaxPatchList = 50;
inline constexpr std::size_t kMaxPatchListBytes = 1 << 20;
inline constexpr std::size_t kPatchListsInFlight = 2;
// The longest a PATCH waits for others to share its list.
inline constexpr std::chrono::milliseconds kPatchLinger{250};

struct PatchListLimits {
  std::size_t maxObjects = kMaxPatchList;
  std::size_t maxBytes = kMaxPatchListBytes;
  std::size_t inFlight = kPatchListsInFlight;
  std::chrono::steady_clock::duration linger = kPatchLinger;
};

class PatchLists {
 public:
  using Clock = std::chrono::steady_clock;
  using Limits = PatchListLimits;

  explicit PatchLists(Limits limits = {}) : limits_(limits) {}

  // A VM task that may still add a PATCH began, or it ended (or added its PATCH).
  void Join() { ++members_; }
  void Leave() {
    if (members_ > 0) --members_;
  }

  // Queues the PATCH of NetBox object `id` whose item is `bytes` long; returns its ticket.
  std::uint64_t Add(std::uint64_t id, std::size_t bytes, Clock::time_point now);

  // Whether a list should go now.
  bool Ready(Clock::time_point now) const;
  // The tickets of the next list, oldest first, counted as in flight: as many as fit, never
  // two PATCHes of one object (the later one waits for the next list).
  std::vector<std::uint64_t> Take();
  // A list came back.
  void Done() {
    if (inFlight_ > 0) --inFlight_;
  }
  // When the oldest waiting PATCH must go at the latest; none when nothing waits.
  std::optional<Clock::time_point> Deadline() const;

  // As many lists in flight as may be: the next goes when one comes back.
  bool AtCapacity() const { return inFlight_ >= limits_.inFlight; }

  std::size_t Waiting() const { return waiting_.size(); }

 private:
  struct Queued {
    std::uint64_t ticket;
    std::uint64_t id;
    std::size_t bytes;
    Clock::time_point since;
  };

  Limits limits_;
  std::deque<Queued> waiting_;
  std::size_t bytes_ = 0;
  std::size_t members_ = 0;
  std::size_t inFlight_ = 0;
  std::uint64_t nextTicket_ = 0;
};

}  // namespace fleet
