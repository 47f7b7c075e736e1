// Keeps the updates of one VM name in the order their documents were acknowledged. Two reports
// naming the same VM may be reconciled at the same time (a hypervisor reporting again while
// NetBox is slow, a VM migrating between hosts); without this, the older report's PATCH could
// land after the newer one's and leave stale values in NetBox.
//
// Every acknowledged document takes a sequence number. When its fan-out begins it claims each of
// its VM names: a name nobody is updating is granted at once; a name in use is queued behind the
// update at work, and a newer claim supersedes a queued older one, which is then dropped, as is
// a claim older than one already made. Names are remembered only while an update of them is at
// work or queued, or while a document acknowledged before the last claim of the name has not
// claimed its own names yet.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

namespace fleet {

class UpdateOrder {
 public:
  // The right to update one VM name; given back when destroyed.
  class Turn {
   public:
    Turn() = default;
    Turn(Turn&& other) noexcept
        : order_(std::exchange(other.order_, nullptr)), name_(std::move(other.name_)) {}
    Turn& operator=(Turn&& other) noexcept;
    ~Turn() { Release(); }
    Turn(const Turn&) = delete;
    Turn& operator=(const Turn&) = delete;

   private:
    friend class UpdateOrder;
    Turn(UpdateOrder* order, std::string name) : order_(order), name_(std::move(name)) {}
    void Release();
    UpdateOrder* order_ = nullptr;
    std::string name_;
  };

  // A claim queued behind an update at work.
  class Ticket {
   public:
    // The turn once the update before it has ended, or nothing when a newer claim superseded
    // this one meanwhile.
    boost::asio::awaitable<std::optional<Turn>> Wait();

   private:
    friend class UpdateOrder;
    using Channel =
        boost::asio::experimental::concurrent_channel<void(boost::system::error_code, bool)>;
    Ticket(UpdateOrder* order, std::string name, std::shared_ptr<Channel> ch)
        : order_(order), name_(std::move(name)), ch_(std::move(ch)) {}
    UpdateOrder* order_;
    std::string name_;
    std::shared_ptr<Channel> ch_;
  };

  struct Superseded {};
  using Claim = std::variant<Turn, Ticket, Superseded>;

  explicit UpdateOrder(boost::asio::io_context::executor_type ex) : ex_(ex) {}

  // A document was acknowledged: its sequence number, in order of acknowledgement.
  std::uint64_t Acknowledged();
  // Claims the name for the document `seq`.
  Claim ClaimName(const std::string& name, std::uint64_t seq);
  // The document has claimed all its names, or will claim none (it was refused).
  void Settled(std::uint64_t seq);

  // From now on nothing waits and nothing is handed on: the tasks are being torn down.
  void Close();

  // Names remembered, for tests of the bound.
  std::size_t Remembered() const;

 private:
  struct Lane {
    std::uint64_t lastSeq = 0;
    bool busy = false;
    std::shared_ptr<Ticket::Channel> queued;  // the one claim waiting, the newest
    bool kept = false;                        // listed in kept_
  };

  void Release(const std::string& name);
  // An idle name may be forgotten once no document still to claim its names is older than the
  // name's last claim; holds mu_.
  bool MayForget(const Lane& lane) const;

  boost::asio::io_context::executor_type ex_;
  mutable std::mutex mu_;
  bool closed_ = false;
  std::uint64_t nextSeq_ = 0;
  std::set<std::uint64_t> unsettled_;  // acknowledged, names not claimed yet
  std::unordered_map<std::string, Lane> lanes_;
  std::vector<std::string> kept_;  // idle names kept for an unsettled older document
};

}  // namespace fleet
