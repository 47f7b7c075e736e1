// The memory that documents in flight may hold at once (--inflight): the bytes of a document as
// it arrives, and what decoding it takes. A connection reserves its document's cost once its
// length is known, before a byte of the body is read, and waits for room behind every connection
// that asked before it; a document that decodes to more than its reservation asks for more on
// the way, without waiting, and when refused waits for it in turn and decodes again.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

namespace service {

// What decoding may add to a document of `length` bytes before it asks for more: the decoder's
// record with its texts and its buffers, measured at up to 2.4 times the document for documents
// as agents write them (bench/decode_memory_bench).
inline constexpr std::uint64_t kDecodeShareNum = 12, kDecodeShareDen = 5;
inline constexpr std::uint64_t DecodeShare(std::uint64_t length) {
  return (length * kDecodeShareNum + kDecodeShareDen - 1) / kDecodeShareDen;
}
// What a document reserves as its length arrives: itself and its decoding.
inline constexpr std::uint64_t DocumentCost(std::uint64_t length) {
  return length + DecodeShare(length);
}

class InflightBudget : public std::enable_shared_from_this<InflightBudget> {
 public:
  using Clock = std::chrono::steady_clock;

  // Bytes held on the budget; given back when it goes.
  class Reservation {
   public:
    Reservation() = default;
    Reservation(std::shared_ptr<InflightBudget> owner, std::uint64_t bytes)
        : owner_(std::move(owner)), bytes_(bytes) {}
    Reservation(Reservation&& other) noexcept;
    Reservation& operator=(Reservation&& other) noexcept;
    Reservation(const Reservation&) = delete;
    Reservation& operator=(const Reservation&) = delete;
    ~Reservation() { Release(); }

    std::uint64_t Bytes() const { return bytes_; }
    // Holds `bytes` in all when the budget has room for the difference now; never waits.
    bool TryGrow(std::uint64_t bytes);
    // Holds only `bytes` (when fewer than now); the rest goes to whoever waits.
    void Shrink(std::uint64_t bytes);
    // Adds what `more` holds on the same budget to this one.
    void Absorb(Reservation&& more);
    void Release();

   private:
    std::shared_ptr<InflightBudget> owner_;
    std::uint64_t bytes_ = 0;
  };

  explicit InflightBudget(std::uint64_t capacity) : capacity_(capacity) {}

  // `bytes` once they fit, after every earlier request has been served (first come, first
  // served: a large document is not passed over by a stream of small ones); nothing when
  // `deadline` comes first, or when `bytes` exceed the capacity.
  boost::asio::awaitable<std::optional<Reservation>> Acquire(std::uint64_t bytes,
                                                             Clock::time_point deadline);

  std::uint64_t Capacity() const { return capacity_; }
  std::uint64_t InUse() const;
  std::size_t Waiting() const;

 private:
  struct Waiter {
    Waiter(std::uint64_t b, const boost::asio::any_io_executor& ex) : bytes(b), timer(ex) {}
    std::uint64_t bytes;
    boost::asio::steady_timer timer;  // touched only on its own executor
    bool granted = false;             // under mu_
  };
  // Serves the queue from its front while the first request fits.
  void GrantLocked();
  void Give(std::uint64_t bytes);
  // A waiter that will not take what it waited for: out of the queue, or its grant given back.
  void Abandon(const std::shared_ptr<Waiter>& w);

  const std::uint64_t capacity_;
  mutable std::mutex mu_;
  std::uint64_t used_ = 0;
  std::deque<std::shared_ptr<Waiter>> queue_;
};

}  // namespace service
