// Gives memory back to the system when the service falls idle. The allocator keeps the pages of
// freed blocks in its arenas (glibc until trimmed, jemalloc until they decay over seconds); after
// a fleet's burst (thousands of VM tasks ending at once) the service would otherwise keep its
// peak RSS for good, or for longer than an operator watching it expects.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

namespace service {

// Hands the unused pages of the process's allocator back to the system now: jemalloc's when the
// program runs on it, else glibc's.
void ReleaseFreeMemory();

class IdleTrim {
 public:
  // Marks one connection task as at work for as long as the returned guard lives.
  class Busy {
   public:
    explicit Busy(IdleTrim& owner) : owner_(&owner) { owner_->active_.fetch_add(1); }
    ~Busy() {
      if (owner_) owner_->Leave();
    }
    Busy(Busy&& other) noexcept : owner_(other.owner_) { other.owner_ = nullptr; }
    Busy(const Busy&) = delete;
    Busy& operator=(const Busy&) = delete;
    Busy& operator=(Busy&&) = delete;

   private:
    IdleTrim* owner_;
  };

  Busy Enter() { return Busy(*this); }

  // True when the last task left within kMinInterval of the previous trim: whoever sees it
  // waits that long and then calls TrimIfIdle.
  bool Owed() const { return owed_.load(); }
  void TrimIfIdle();
  // Hands memory back now, busy or not: after a reload, whose old settings and clients free
  // their blocks across the workers' arenas while agents keep the service from falling idle.
  void TrimNow();
  // How often memory was handed back, for tests.
  std::uint64_t Trims() const { return trims_.load(); }

  // The last task out trims at once, but not more often than this, so that a trickle of single
  // connections does not pay for it each time.
  static constexpr std::chrono::seconds kMinInterval{1};

 private:
  void Leave();
  void Trim(std::int64_t now);

  std::atomic<long> active_{0};
  std::atomic<std::int64_t> lastTrimNs_{0};
  std::atomic<bool> owed_{false};
  std::atomic<std::uint64_t> trims_{0};
};

}  // namespace service
