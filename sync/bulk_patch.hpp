// Bulk writes (--patch=bulk): each VM task hands its PATCH to the queue and waits for what
// became of it; the queue sends the waiting PATCHes of many VMs, of one document or of several,
// as one PATCH of NetBox's VM list ([{"id": N, "custom_fields": {...}}, ...]) when PatchLists
// says so. NetBox applies such a list all or nothing, and skips an id it no longer holds.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include "errors/error.hpp"
#include "fleet/patch_lists.hpp"
#include "netbox/client.hpp"
#include "netbox/records.hpp"

namespace nbsync {

// What became of one VM's PATCH sent in a list.
struct ListedPatch {
  enum class Kind {
    Applied,  // NetBox's reply lists the object
    Missing,  // NetBox applied the list without the object: it no longer holds it
    Alone,    // NetBox refused the list (400): the VM's PATCH is to be sent by itself
    Answer,   // the list's request failed (`err`), or NetBox answered otherwise (`reply`)
  };
  Kind kind = Kind::Applied;
  std::optional<errors::Error> err{};
  std::optional<netbox::Response> reply{};
  std::optional<netbox::NbVM> created{};  // Applied, of a creation: the VM NetBox made
};

// What each VM of a list (by object id, in the list's order) learns from NetBox's answer.
std::vector<ListedPatch> ListOutcomes(const errors::Result<netbox::Response>& answer,
                                      const std::vector<std::uint64_t>& ids);
// The same for a creation of `n` VMs in one POST of the VM list: NetBox makes all or none, and
// lists what it made in request order.
std::vector<ListedPatch> CreateOutcomes(const errors::Result<netbox::Response>& answer,
                                        std::size_t n);

class PatchQueue : public std::enable_shared_from_this<PatchQueue> {
 public:
  // What the lists are: PATCHes of existing VMs, or creations (POSTs) of new ones.
  enum class Method { Patch, Post };
  explicit PatchQueue(fleet::PatchListLimits limits = {}, Method method = Method::Patch)
      : lists_(limits), method_(method) {}

  // A VM task that may still hand over a PATCH: while one is at work, a list that is not full
  // waits for it (at most the linger). Leaves when destroyed, or when its PATCH is queued.
  class Member {
   public:
    Member() = default;
    Member(Member&& other) noexcept : queue_(std::move(other.queue_)), ex_(std::move(other.ex_)) {}
    Member& operator=(Member&& other) noexcept;
    ~Member() { Leave(); }
    Member(const Member&) = delete;
    Member& operator=(const Member&) = delete;
    // The task will hand over nothing, or not soon (it waits for another update of its VM).
    void Leave();
    bool Held() const noexcept { return queue_ != nullptr; }

   private:
    friend class PatchQueue;
    Member(std::shared_ptr<PatchQueue> queue, boost::asio::any_io_executor ex)
        : queue_(std::move(queue)), ex_(std::move(ex)) {}
    std::shared_ptr<PatchQueue> queue_;
    boost::asio::any_io_executor ex_;
  };

  // A member whose queue's tasks run on `ex`.
  Member Join(boost::asio::any_io_executor ex);

  // Queues the patch of NetBox object `id`, to go through `client` (or the client of a PATCH
  // queued later, when they share a list), and waits for what became of it.
  boost::asio::awaitable<ListedPatch> Send(std::shared_ptr<netbox::Client> client, std::uint64_t id,
                                           const netbox::NbPatch& patch, Member member);
  // Queues one item of a list (its JSON) under `id`: a list never holds one id twice.
  boost::asio::awaitable<ListedPatch> SendItem(std::shared_ptr<netbox::Client> client,
                                               std::uint64_t id, std::string item, Member member);

  // From now on nothing is sent, and the PATCHes still waiting are let go of: the tasks that
  // wait for them are being torn down.
  void Close();

  std::size_t Waiting() const;

 private:
  using Channel =
      boost::asio::experimental::concurrent_channel<void(boost::system::error_code, ListedPatch)>;
  struct Pending {
    std::uint64_t id;
    std::string item;  // its JSON in the list
    std::shared_ptr<netbox::Client> client;
    std::shared_ptr<Channel> done;
  };

  // What is to be started once mu_ is let go of: the lists that are ready, and the linger task
  // the rest wait with. Started under the lock, a task could run at once and take it again.
  struct Work {
    std::vector<std::vector<Pending>> lists;
    std::optional<fleet::PatchLists::Clock::time_point> linger;
  };

  void leave(const boost::asio::any_io_executor& ex);
  // Holds mu_.
  Work pump();
  void start(const boost::asio::any_io_executor& ex, Work work);
  static boost::asio::awaitable<void> sendList(std::shared_ptr<PatchQueue> self,
                                               std::vector<Pending> list,
                                               boost::asio::any_io_executor ex);
  static boost::asio::awaitable<void> linger(std::shared_ptr<PatchQueue> self,
                                             fleet::PatchLists::Clock::time_point deadline,
                                             boost::asio::any_io_executor ex);

  mutable std::mutex mu_;
  fleet::PatchLists lists_;
  std::unordered_map<std::uint64_t, Pending> pending_;  // by ticket
  bool lingering_ = false;
  bool closed_ = false;
  Method method_;
};

}  // namespace nbsync
