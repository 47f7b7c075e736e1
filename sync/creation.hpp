// Creating in NetBox the VMs it lacks: the POST body of a new VM, and what one report and one
// preparation share while creating (the device lookup of the report's hypervisor, the cluster
// --cluster names, the bound of creations per report).
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/value.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "fleet/creation.hpp"
#include "netbox/records.hpp"
#include "sync/bulk_patch.hpp"
#include "tarvex/types.hpp"

namespace nbsync {

// NetBox's own fields of a VM as a creation sets them (status, vcpus, memory), by key.
using OwnFields = std::vector<std::pair<std::string, boost::json::value>>;

// The own fields of a new VM without a decision of them: a libvirt VM is "active" when it has
// a runtime id and "offline" without; other types get NetBox's defaults.
OwnFields DefaultOwnFields(const tarvex::Hypervisor& hv, const tarvex::VM& vm);

// The POST body of the VM: its name as reported, where it goes, the custom fields as an update
// of a VM that holds none would set them, and `own`.
netbox::NbCreate CreationOf(const tarvex::Hypervisor& hv, const tarvex::VM& vm,
                            const fleet::Placement& where, OwnFields own);

// A value worked out once by the first task that asks; the others wait for it.
template <class T>
class Once {
 public:
  explicit Once(boost::asio::any_io_executor ex) : done_(std::move(ex), 1) {}

  boost::asio::awaitable<T> Get(std::function<boost::asio::awaitable<T>()> make) {
    bool mine = false;
    {
      std::lock_guard lock(mu_);
      if (value_) co_return *value_;
      mine = !started_;
      started_ = true;
    }
    if (mine) {
      T v = co_await make();
      {
        std::lock_guard lock(mu_);
        value_ = v;
      }
      done_.close();  // wakes every waiter
      co_return v;
    }
    (void)co_await done_.async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
    std::lock_guard lock(mu_);
    co_return *value_;
  }

 private:
  std::mutex mu_;
  bool started_ = false;
  std::optional<T> value_;
  boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> done_;
};

// Where the VMs of a hypervisor go, as far as the lookups got: a placement, none, or unknown
// (a lookup failed: nothing is created, and nothing is remembered).
struct PlaceFinding {
  std::optional<fleet::Placement> place;
  bool failed = false;
};

// What the VM tasks of one report share while creating.
struct ReportCreation {
  explicit ReportCreation(boost::asio::any_io_executor ex) : place(std::move(ex)) {}
  Once<PlaceFinding> place;
  std::atomic<std::size_t> taken{0};  // creations asked for, past the bound included
  std::atomic<bool> placeWarned{false};
  // A place is taken in the bound; false when the report has had its share.
  bool Take() { return taken.fetch_add(1) < fleet::kMaxCreationsPerReport; }
  std::size_t Over() const {
    const std::size_t n = taken.load();
    return n > fleet::kMaxCreationsPerReport ? n - fleet::kMaxCreationsPerReport : 0;
  }

  // With bulk writes, each VM that may be created holds a place in the POST lists from before
  // any task starts, so that the report's creations go out together; by name, which only the
  // task holding the name's turn may create under.
  void HoldPost(const std::string& name, PatchQueue::Member member) {
    std::lock_guard lock(mu);
    posts.emplace(name, std::move(member));
  }
  // The place of `name`, for its creation; an empty member when it holds none.
  PatchQueue::Member TakePost(const std::string& name) {
    std::lock_guard lock(mu);
    auto it = posts.find(name);
    if (it == posts.end()) return {};
    PatchQueue::Member m = std::move(it->second);
    posts.erase(it);
    return m;
  }
  // The VM will not be created (soon): the lists no longer wait for it.
  void LeavePost(const std::string& name) { TakePost(name).Leave(); }

 private:
  std::mutex mu;
  std::unordered_map<std::string, PatchQueue::Member> posts;
};

// What one preparation shares while creating: the devices found per hypervisor, and the cluster
// --cluster names (its id; none when unset or unknown; unknown when the lookup failed).
struct PreparedCreation {
  fleet::DeviceMemory devices;
  struct Cluster {
    std::optional<std::uint64_t> id;
    bool failed = false;
  };
  // What the lookup of --cluster found; a failed lookup is not kept, and the next report asks
  // again.
  std::mutex mu;
  std::optional<Cluster> cluster;
  // One lookup at a time: tasks that ask while one is under way wait for it (its channel is
  // closed when it ends) and take what it found, failed or not.
  using Waiters = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;
  std::shared_ptr<Waiters> clusterLookup;
  std::optional<Cluster> lastLookup;
};

}  // namespace nbsync
