/*
 * Gathers changes to single VMs into list requests to NetBox and hands each caller the outcome of
 * its own item. SendItem queues an item under a ticket and waits on a channel; pump picks the
 * lists that are ready while mu_ is held, and start spawns their sending once it is released.
 * sendList maps the reply to one outcome per item through ListOutcomes or CreateOutcomes, delivers
 * them, and pumps again for what became ready meanwhile. Joined members hold lists back until they
 * queue an item or leave.
 */
#include "sync/bulk_patch.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <unordered_set>

#include "netbox/url.hpp"
#include "sync/bulk_lookup.hpp"

namespace nbsync {

namespace asio = boost::asio;
using boost::system::error_code;

// Returns one outcome per id, in the order of `ids`, which sendList relies on. A successful reply
// is matched by id and not by position: for ids 4, 7 and 9, a reply that lists 9 and 4 gives
// Applied, Missing, Applied.
std::vector<ListedPatch> ListOutcomes(const errors::Result<netbox::Response>& answer,
                                      const std::vector<std::uint64_t>& ids) {
  const auto all = [&](ListedPatch each) { return std::vector<ListedPatch>(ids.size(), each); };
  if (!answer) return all({ListedPatch::Kind::Answer, answer.error()});
  // One bad item refuses the whole list, and NetBox names only that one: each VM goes alone,
  // so every refusal reaches the log with its own VM and the others still land.
  if (answer->status == 400) return all({ListedPatch::Kind::Alone});
  if (!answer->Ok()) return all({ListedPatch::Kind::Answer, std::nullopt, *answer});
  auto updated = netbox::IsJsonContentType(answer->contentType)
                     ? netbox::DecodeUpdatedIds(answer->body)
                     : errors::Result<std::vector<std::uint64_t>>(
                           errors::Fail("NetBox's reply to a bulk update is not JSON"));
  if (!updated) {
    return all({ListedPatch::Kind::Answer, updated.error()});
  }
  const std::unordered_set<std::uint64_t> listed(updated->begin(), updated->end());
  std::vector<ListedPatch> out;
  out.reserve(ids.size());
  for (auto id : ids) {
    out.push_back({listed.contains(id) ? ListedPatch::Kind::Applied : ListedPatch::Kind::Missing});
  }
  return out;
}

// VMs being created have no id to match by, so the reply's entries are assigned by position. That
// needs exactly n of them; with another number no entry can be tied to its item, and all n items
// get the error.
std::vector<ListedPatch> CreateOutcomes(const errors::Result<netbox::Response>& answer,
                                        std::size_t n) {
  const auto all = [&](ListedPatch each) { return std::vector<ListedPatch>(n, each); };
  if (!answer) return all({ListedPatch::Kind::Answer, answer.error()});
  // As for updates: one bad item refuses the list, so each VM goes alone and gets its own line.
  if (answer->status == 400) return all({ListedPatch::Kind::Alone});
  if (!answer->Ok()) return all({ListedPatch::Kind::Answer, std::nullopt, *answer});
  auto made = netbox::DecodeCreated(answer->body);
  if (!made || made->size() != n) {
    return all({ListedPatch::Kind::Answer,
                made ? errors::Error("NetBox's reply to a creation lists another number of VMs")
                     : made.error()});
  }
  std::vector<ListedPatch> out;
  out.reserve(n);
  for (auto& vm : *made) {
    ListedPatch p{ListedPatch::Kind::Applied};
    p.created = std::move(vm);
    out.push_back(std::move(p));
  }
  return out;
}

PatchQueue::Member& PatchQueue::Member::operator=(Member&& other) noexcept {
  if (this != &other) {
    // The membership held so far is given up before the new one is taken over, or its queue would
    // go on counting a member that no longer exists.
    Leave();
    queue_ = std::move(other.queue_);
    ex_ = std::move(other.ex_);
  }
  return *this;
}

void PatchQueue::Member::Leave() {
  // Moving the pointer out empties queue_, so a second Leave does nothing and a Join is undone
  // just once. The local pointer keeps the queue alive during the call.
  if (auto queue = std::move(queue_)) queue->leave(ex_);
}

PatchQueue::Member PatchQueue::Join(asio::any_io_executor ex) {
  std::lock_guard lock(mu_);
  lists_.Join();
  // shared_from_this needs the queue to be owned by a shared_ptr; otherwise it throws.
  return Member(shared_from_this(), std::move(ex));
}

void PatchQueue::leave(const asio::any_io_executor& ex) {
  Work work;
  {
    std::lock_guard lock(mu_);
    lists_.Leave();
    // The list may have been waiting for this member alone, so its leaving has to look for ready
    // lists.
    work = pump();
  }
  start(ex, std::move(work));
}

asio::awaitable<ListedPatch> PatchQueue::Send(std::shared_ptr<netbox::Client> client,
                                              std::uint64_t id, const netbox::NbPatch& patch,
                                              Member member) {
  // This is no coroutine: the item text is made from `patch` during the call, so the returned
  // awaitable keeps no reference to it.
  return SendItem(std::move(client), id, patch.ItemJson(id), std::move(member));
}

asio::awaitable<ListedPatch> PatchQueue::SendItem(std::shared_ptr<netbox::Client> client,
                                                  std::uint64_t id, std::string item,
                                                  Member member) {
  auto ex = co_await asio::this_coro::executor;
  // With room for one outcome, sendList can deliver it before this coroutine has begun to receive.
  auto done = std::make_shared<Channel>(ex, 1);
  Work work;
  {
    std::lock_guard lock(mu_);
    if (closed_) {
      co_return ListedPatch{ListedPatch::Kind::Answer, errors::Error("the service is stopping")};
    }
    const auto ticket = lists_.Add(id, item.size(), fleet::PatchLists::Clock::now());
    pending_.emplace(ticket, Pending{id, std::move(item), std::move(client), done});
    // Queued: the member no longer holds a list back.
    if (member.queue_.get() == this) {
      // Not member.Leave(), which would come back through leave() and lock mu_ a second time. With
      // the pointer emptied, the member cannot be counted out again later.
      member.queue_.reset();
      lists_.Leave();
    }
    work = pump();
  }
  start(ex, std::move(work));
  auto [ec, outcome] = co_await done->async_receive(asio::as_tuple(asio::use_awaitable));
  if (ec) {
    co_return ListedPatch{ListedPatch::Kind::Answer,
                          errors::Error("the bulk update was abandoned: " + ec.message())};
  }
  co_return std::move(outcome);
}

PatchQueue::Work PatchQueue::pump() {
  Work work;
  // Close empties pending_ but leaves the tickets in lists_, so taking a list after it would look
  // up entries that are gone.
  if (closed_) return work;
  while (lists_.Ready(fleet::PatchLists::Clock::now())) {
    auto& list = work.lists.emplace_back();
    for (auto ticket : lists_.Take()) {
      // The entry is there because SendItem adds the ticket and its entry under one lock.
      auto it = pending_.find(ticket);
      list.push_back(std::move(it->second));
      pending_.erase(it);
    }
  }
  // At capacity, the list that comes back next sends what is ready then.
  if (auto deadline = lists_.Deadline(); deadline && !lingering_ && !lists_.AtCapacity()) {
    // One timer runs at a time. linger clears the flag when it wakes and pumps again, which sets
    // the next timer if a deadline remains.
    lingering_ = true;
    work.linger = deadline;
  }
  return work;
}

// Call it without holding mu_, since the coroutines it spawns lock it themselves. They get a
// shared_ptr to the queue, which keeps it alive until they end.
void PatchQueue::start(const asio::any_io_executor& ex, Work work) {
  for (auto& list : work.lists) {
    asio::co_spawn(ex, sendList(shared_from_this(), std::move(list), ex), asio::detached);
  }
  if (work.linger) {
    asio::co_spawn(ex, linger(shared_from_this(), *work.linger, ex), asio::detached);
  }
}

asio::awaitable<void> PatchQueue::linger(std::shared_ptr<PatchQueue> self,
                                         fleet::PatchLists::Clock::time_point deadline,
                                         asio::any_io_executor ex) {
  asio::steady_timer timer(ex, deadline);
  // as_tuple returns a failed or cancelled wait as a value instead of throwing, so the flag below
  // is cleared either way.
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  Work work;
  {
    std::lock_guard lock(self->mu_);
    self->lingering_ = false;
    work = self->pump();
  }
  self->start(ex, std::move(work));
}

asio::awaitable<void> PatchQueue::sendList(std::shared_ptr<PatchQueue> self,
                                           std::vector<Pending> list, asio::any_io_executor ex) {
  std::vector<std::string> items;
  std::vector<std::uint64_t> ids;
  items.reserve(list.size());
  ids.reserve(list.size());
  // The items, ids and list entries keep the same order, so outcome i belongs to the caller
  // waiting at list[i].
  for (auto& p : list) {
    items.push_back(std::move(p.item));
    ids.push_back(p.id);
  }
  // The client of the PATCH queued last: after a reload, the one in use now.
  const auto client = list.back().client;
  const bool post = self->method_ == Method::Post;
  // Not a conditional of two co_awaits: g++ 12 destroys the result of such a one twice.
  errors::Result<netbox::Response> answer = errors::Fail("no list sent");
  if (post) {
    answer =
        co_await client->Post(std::string(fleet::kVmListTarget), netbox::CreateListJson(items));
  } else {
    answer =
        co_await client->Patch(std::string(fleet::kVmListTarget), netbox::BulkPatchJson(items));
  }
  auto outcomes = post ? CreateOutcomes(answer, ids.size()) : ListOutcomes(answer, ids);
  for (std::size_t i = 0; i < list.size(); ++i) {
    // try_send does not wait, so a caller that has stopped receiving cannot hold up the others.
    list[i].done->try_send(error_code{}, std::move(outcomes[i]));
  }
  Work work;
  {
    std::lock_guard lock(self->mu_);
    // Done comes before pump, so that this list no longer counts as under way when the next ones
    // are chosen.
    self->lists_.Done();
    work = self->pump();
  }
  self->start(ex, std::move(work));
}

void PatchQueue::Close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  pending_.clear();
}

std::size_t PatchQueue::Waiting() const {
  std::lock_guard lock(mu_);
  return lists_.Waiting();
}

}  // namespace nbsync
