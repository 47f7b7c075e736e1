// Keeps the updates of one VM name in the order their documents were acknowledged. Two reports
// naming the same VM may be reconciled at the same time (a hypervisor reporting again while
// NetBox is slow, a VM migrating between hosts); without this, the older report's PATCH could
// land after the newer one's and leave stale values in NetBox.
//
// Every acknowledged document takes a sequence number. It claims each name it updates with it:
// its VMs when its fan-out begins, its orphans when it clears them. A name nobody is updating
// is granted at once; a name in use is queued behind the update at work, and a newer claim
// supersedes a queued older one, which is then dropped, as is a claim older than one already
// made, whether or not that one's update has ended.
//
// Bounded: besides the names at work, the newest claim of at most `maxIdle` names is kept. Past
// that the name whose newest claim is the oldest is forgotten, and the newest claim of every name
// forgotten is remembered as the floor: a claim of a name not remembered that is older than the
// floor may be older than a forgotten one, so it is refused. A document acknowledged but still to
// claim its VMs (it is being decoded or archived) would lose every update to a floor above it:
// while one waits, the names it may be older than are kept, up to twice the bound. So the floor
// refuses only claims made long after their document began its fan-out: the clears of orphans.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <map>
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

  // Dropped: a newer claim of the name was made, or may have been and is forgotten.
  struct Superseded {
    bool forgotten = false;
  };
  using Claim = std::variant<Turn, Ticket, Superseded>;

  // About 160 bytes an idle name of ordinary length with its map entries: some 16 MiB full, twice
  // that at most while a document is still to claim.
  static constexpr std::size_t kMaxIdle = 100'000;

  explicit UpdateOrder(boost::asio::io_context::executor_type ex, std::size_t maxIdle = kMaxIdle)
      : ex_(ex), maxIdle_(maxIdle) {}

  // The turn a claim comes to: at once, once the update before it has ended, or never.
  static boost::asio::awaitable<std::optional<Turn>> TurnOf(Claim claim);
  // Whether the claim was refused because what it might be older than is forgotten.
  static bool Forgotten(const Claim& claim) {
    const auto* dropped = std::get_if<Superseded>(&claim);
    return dropped && dropped->forgotten;
  }

  // A document was acknowledged: its sequence number, in order of acknowledgement.
  std::uint64_t Acknowledged();
  // Claims the name for the document `seq`.
  Claim ClaimName(const std::string& name, std::uint64_t seq);
  // The document has claimed the VMs of its fan-out, or will claim none (it was refused).
  void Settled(std::uint64_t seq);

  // From now on nothing waits and nothing is handed on: the tasks are being torn down.
  void Close();

  // Names remembered, at work or idle, for tests of the bound.
  std::size_t Remembered() const;

 private:
  using IdleIndex = std::multimap<std::uint64_t, const std::string*>;
  struct Lane {
    std::uint64_t lastSeq = 0;
    bool busy = false;
    std::shared_ptr<Ticket::Channel> queued;  // the one claim waiting, the newest
    IdleIndex::iterator idle;                 // its place in idle_ while not busy
  };

  void Release(const std::string& name);
  // Forgets idle names past the bound; holds mu_.
  void Trim();

  boost::asio::io_context::executor_type ex_;
  std::size_t maxIdle_;
  mutable std::mutex mu_;
  bool closed_ = false;
  std::uint64_t nextSeq_ = 0;
  std::uint64_t floor_ = 0;            // the newest claim of any name forgotten
  std::set<std::uint64_t> unsettled_;  // acknowledged, fan-out not claimed yet
  std::unordered_map<std::string, Lane> lanes_;
  IdleIndex idle_;  // the idle names by their newest claim, the oldest first
};

}  // namespace fleet
