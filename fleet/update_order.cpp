/*
 * Lets one update at a time work on a VM name. A document calls Acknowledged, then ClaimName for
 * its names, then Settled, which lets idle names be forgotten. Destroying a Turn calls Release,
 * which hands the name to the queued claim through its channel or marks it idle. Lanes, sequence
 * numbers and the closed flag are all guarded by mu_.
 */
#include "fleet/update_order.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace fleet {

namespace asio = boost::asio;
using boost::system::error_code;

UpdateOrder::Turn& UpdateOrder::Turn::operator=(Turn&& other) noexcept {
  if (this != &other) {
    // Gives back the turn held so far; overwriting it would leave that name busy for good.
    Release();
    order_ = std::exchange(other.order_, nullptr);
    name_ = std::move(other.name_);
  }
  return *this;
}

void UpdateOrder::Turn::Release() {
  if (auto* order = std::exchange(order_, nullptr)) order->Release(name_);
}

asio::awaitable<std::optional<UpdateOrder::Turn>> UpdateOrder::Ticket::Wait() {
  auto [ec, granted] = co_await ch_->async_receive(asio::as_tuple(asio::use_awaitable));
  if (ec || !granted) co_return std::nullopt;
  co_return Turn(order_, name_);
}

std::uint64_t UpdateOrder::Acknowledged() {
  std::lock_guard lock(mu_);
  const std::uint64_t seq = ++nextSeq_;
  unsettled_.insert(seq);
  return seq;
}

UpdateOrder::Claim UpdateOrder::ClaimName(const std::string& name, std::uint64_t seq) {
  std::lock_guard lock(mu_);
  // After Close the claim gets a Turn with no order behind it, so destroying it releases nothing.
  if (closed_) return Turn();
  Lane& lane = lanes_[name];
  // With lastSeq 7, a claim by 5 is refused, while 7 or 9 goes on.
  if (seq < lane.lastSeq) return Superseded{};
  lane.lastSeq = seq;
  if (!lane.busy) {
    lane.busy = true;
    return Turn(this, name);
  }
  // At most one claim waits: the newest. The one it replaces is dropped.
  if (lane.queued) lane.queued->try_send(error_code{}, false);
  // Room for one message lets try_send leave the answer there before Wait is receiving.
  lane.queued = std::make_shared<Ticket::Channel>(ex_, 1);
  return Ticket(this, name, lane.queued);
}

void UpdateOrder::Release(const std::string& name) {
  std::lock_guard lock(mu_);
  if (closed_) return;
  auto it = lanes_.find(name);
  if (it == lanes_.end()) return;
  Lane& lane = it->second;
  if (lane.queued) {
    // Handed on: the name stays busy for the claim that waited.
    std::shared_ptr<Ticket::Channel> next = std::move(lane.queued);
    next->try_send(error_code{}, true);
    return;
  }
  lane.busy = false;
  if (MayForget(lane)) {
    if (!lane.kept) lanes_.erase(it);
  } else if (!lane.kept) {
    lane.kept = true;
    kept_.push_back(name);
  }
}

bool UpdateOrder::MayForget(const Lane& lane) const {
  // The set is sorted, so its first element is the oldest. With lastSeq 7, an unsettled 5 or 7
  // keeps the name; 8 does not.
  return unsettled_.empty() || *unsettled_.begin() > lane.lastSeq;
}

void UpdateOrder::Settled(std::uint64_t seq) {
  std::lock_guard lock(mu_);
  if (closed_) return;
  unsettled_.erase(seq);
  std::vector<std::string> still;
  for (auto& name : kept_) {
    auto it = lanes_.find(name);
    if (it == lanes_.end()) continue;
    Lane& lane = it->second;
    if (lane.busy) {
      lane.kept = false;  // its release decides again
    } else if (MayForget(lane)) {
      lanes_.erase(it);
    } else {
      still.push_back(std::move(name));
    }
  }
  kept_ = std::move(still);
}

void UpdateOrder::Close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  // The queued claims' channels belong to the context that is about to go: they are let go of
  // while it still exists.
  lanes_.clear();
  kept_.clear();
}

std::size_t UpdateOrder::Remembered() const {
  std::lock_guard lock(mu_);
  return lanes_.size();
}

}  // namespace fleet
