#include "cmd/tarvex/inflight.hpp"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <utility>

namespace service {

namespace asio = boost::asio;

InflightBudget::Reservation::Reservation(Reservation&& other) noexcept
    : owner_(std::move(other.owner_)), bytes_(std::exchange(other.bytes_, 0)) {}

InflightBudget::Reservation& InflightBudget::Reservation::operator=(Reservation&& other) noexcept {
  if (this != &other) {
    Release();
    owner_ = std::move(other.owner_);
    bytes_ = std::exchange(other.bytes_, 0);
  }
  return *this;
}

bool InflightBudget::Reservation::TryGrow(std::uint64_t bytes) {
  if (!owner_) return false;
  if (bytes <= bytes_) return true;
  std::lock_guard lock(owner_->mu_);
  const std::uint64_t more = bytes - bytes_;
  if (owner_->used_ + more > owner_->capacity_) return false;
  owner_->used_ += more;
  bytes_ = bytes;
  return true;
}

void InflightBudget::Reservation::Shrink(std::uint64_t bytes) {
  if (!owner_ || bytes >= bytes_) return;
  owner_->Give(bytes_ - bytes);
  bytes_ = bytes;
}

void InflightBudget::Reservation::Absorb(Reservation&& more) {
  if (!more.owner_) return;
  if (!owner_) owner_ = more.owner_;
  bytes_ += std::exchange(more.bytes_, 0);
  more.owner_.reset();
}

void InflightBudget::Reservation::Release() {
  if (!owner_) return;
  owner_->Give(std::exchange(bytes_, 0));
  owner_.reset();
}

std::uint64_t InflightBudget::InUse() const {
  std::lock_guard lock(mu_);
  return used_;
}

std::size_t InflightBudget::Waiting() const {
  std::lock_guard lock(mu_);
  return queue_.size();
}

void InflightBudget::Give(std::uint64_t bytes) {
  std::lock_guard lock(mu_);
  used_ -= std::min(used_, bytes);
  GrantLocked();
}

void InflightBudget::GrantLocked() {
  while (!queue_.empty() && used_ + queue_.front()->bytes <= capacity_) {
    auto w = std::move(queue_.front());
    queue_.pop_front();
    used_ += w->bytes;
    w->granted = true;
    // The timer lives on the waiter's context, and is woken there.
    asio::post(w->timer.get_executor(), [w] { w->timer.cancel(); });
  }
}

void InflightBudget::Abandon(const std::shared_ptr<Waiter>& w) {
  std::lock_guard lock(mu_);
  if (w->granted) {
    used_ -= std::min(used_, w->bytes);
  } else {
    queue_.erase(std::remove(queue_.begin(), queue_.end(), w), queue_.end());
  }
  // Whoever stood behind it may fit now.
  GrantLocked();
}

asio::awaitable<std::optional<InflightBudget::Reservation>> InflightBudget::Acquire(
    std::uint64_t bytes, Clock::time_point deadline) {
  auto self = shared_from_this();
  if (bytes > capacity_) co_return std::nullopt;
  auto w = std::make_shared<Waiter>(bytes, co_await asio::this_coro::executor);
  {
    std::lock_guard lock(mu_);
    if (queue_.empty() && used_ + bytes <= capacity_) {
      used_ += bytes;
      co_return Reservation(self, bytes);
    }
    queue_.push_back(w);
  }
  // However the wait ends (its deadline, or the task destroyed at the program's end), a place
  // that is not taken is given up.
  struct Leave {
    InflightBudget& budget;
    std::shared_ptr<Waiter> w;
    bool taken = false;
    ~Leave() {
      if (!taken) budget.Abandon(w);
    }
  } leave{*this, w};
  w->timer.expires_at(deadline);
  co_await w->timer.async_wait(asio::as_tuple(asio::use_awaitable));
  bool granted = false;
  {
    std::lock_guard lock(mu_);
    granted = w->granted;
  }
  if (!granted) co_return std::nullopt;
  leave.taken = true;
  co_return Reservation(self, bytes);
}

}  // namespace service
