/*
 * Lets one holder at a time work on a name and refuses claims older than the newest one made for
 * it. A caller draws a number from Acknowledged, claims names with it, awaits TurnOf, and reports
 * the number through Settled. Releasing a turn hands the name to the waiting claim or makes its
 * lane idle, and Trim bounds the idle lanes. One mutex guards this state.
 */
#include "fleet/update_order.hpp"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace fleet {

namespace asio = boost::asio;
using boost::system::error_code;

UpdateOrder::Turn& UpdateOrder::Turn::operator=(Turn&& other) noexcept {
  if (this != &other) {
    // The name held so far is let go first, or its lane would stay busy.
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
  // An error of the channel and the false sent to a replaced claim both end without a turn.
  if (ec || !granted) co_return std::nullopt;
  co_return Turn(order_, name_);
}

asio::awaitable<std::optional<UpdateOrder::Turn>> UpdateOrder::TurnOf(Claim claim) {
  if (auto* granted = std::get_if<Turn>(&claim)) co_return std::move(*granted);
  if (auto* ticket = std::get_if<Ticket>(&claim)) co_return co_await ticket->Wait();
  co_return std::nullopt;
}

std::uint64_t UpdateOrder::Acknowledged() {
  std::lock_guard lock(mu_);
  const std::uint64_t seq = ++nextSeq_;
  if (!closed_) unsettled_.insert(seq);
  return seq;
}

void UpdateOrder::Settled(std::uint64_t seq) {
  std::lock_guard lock(mu_);
  if (closed_) return;
  unsettled_.erase(seq);
  Trim();
}

UpdateOrder::Claim UpdateOrder::ClaimName(const std::string& name, std::uint64_t seq) {
  std::lock_guard lock(mu_);
  if (closed_) return Turn();
  auto it = lanes_.find(name);
  if (it == lanes_.end()) {
    // Not remembered: never claimed, or forgotten with a claim no newer than the floor.
    if (seq < floor_) return Superseded{.forgotten = true};
    Lane& lane = lanes_[name];
    lane.lastSeq = seq;
    lane.busy = true;
    return Turn(this, name);
  }
  Lane& lane = it->second;
  // After a claim numbered 7, number 5 is refused, while a second 7 passes.
  if (seq < lane.lastSeq) return Superseded{};
  lane.lastSeq = seq;
  if (!lane.busy) {
    // Only idle lanes are in idle_, so Trim never forgets a busy one.
    idle_.erase(lane.idle);
    lane.busy = true;
    return Turn(this, name);
  }
  // At most one claim waits: the newest. The one it replaces is dropped.
  if (lane.queued) lane.queued->try_send(error_code{}, false);
  // Room for one message keeps a grant sent before the claim starts to wait.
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
  lane.idle = idle_.emplace(lane.lastSeq, &it->first);
  Trim();
}

void UpdateOrder::Trim() {
  while (idle_.size() > maxIdle_) {
    const auto oldest = idle_.begin();
    // Forgetting a lane numbered 50 lifts the floor to 50, which would refuse the still unsettled
    // 40 on any unremembered name. Such lanes are kept until the idle ones exceed twice the limit.
    const bool waitedFor = !unsettled_.empty() && oldest->first > *unsettled_.begin();
    if (waitedFor && idle_.size() <= 2 * maxIdle_) break;
    floor_ = std::max(floor_, oldest->first);
    // The idle entry points to the name inside the lane, so it is read before the lane goes.
    lanes_.erase(lanes_.find(*oldest->second));
    idle_.erase(oldest);
  }
}

// Turns released later find closed_ set and do nothing, since their lanes are gone.
void UpdateOrder::Close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  // The queued claims' channels belong to the context that is about to go: they are let go of
  // while it still exists.
  idle_.clear();
  lanes_.clear();
  unsettled_.clear();
}

std::size_t UpdateOrder::Remembered() const {
  std::lock_guard lock(mu_);
  return lanes_.size();
}

}  // namespace fleet
