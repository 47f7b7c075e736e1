// The service's NetBox side: what one verified document asks of NetBox. The program hands each
// document to the Syncer; the Syncer claims its VMs' turns, looks them up, decides, PATCHes
// (alone or in lists), keeps the change cache, checks for orphans and checks NetBox itself, and
// logs what it did. It knows nothing of options or the listener: it is given what it needs.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "errors/error.hpp"
#include "fleet/change_cache.hpp"
#include "fleet/orphans.hpp"
#include "fleet/update_order.hpp"
#include "logging/logger.hpp"
#include "netbox/client.hpp"
#include "netbox/records.hpp"
#include "sync/bulk_patch.hpp"
#include "sync/counts.hpp"
#include "sync/creation.hpp"
#include "sync/vm_fields.hpp"
#include "tarvex/types.hpp"

// Not `sync`: <unistd.h> declares the global function sync(), which a namespace of that name
// would clash with wherever both are seen.
namespace nbsync {

// How the Syncer works, as the options set it.
struct Options {
  bool bulkLookup = false;     // look the VMs of a document up many at a time
  bool bulkPatch = false;      // send PATCHes in lists
  bool dryRun = false;         // everything but the PATCHes
  bool runningOwner = false;   // leave alone a shut-off VM NetBox places on another hypervisor
  bool reportOrphans = false;  // report orphans after each report (or clear them)
  bool clearOrphans = false;   // and clear them
  unsigned orphanGrace = 1;    // reports an orphan must be missing from
  std::chrono::nanoseconds recheck{0};  // how often NetBox is asked again; 0: every report
  std::string nbUri;                    // the NetBox the check names
  VmFieldSet vmFields{};                // NetBox's own fields kept in line with the reports
  bool create = false;                  // create the VMs NetBox lacks
  std::string cluster;                  // where those of a hypervisor without a place go
};

// What a reload swaps, read afresh by every request: the NetBox client and the change cache.
class CurrentNetBox {
 public:
  std::shared_ptr<netbox::Client> client() const {
    std::lock_guard lock(mu_);
    return client_;
  }
  std::shared_ptr<fleet::ChangeCache> changeCache() const {
    std::lock_guard lock(mu_);
    return cache_;
  }
  void setClient(std::shared_ptr<netbox::Client> c) {
    std::lock_guard lock(mu_);
    client_ = std::move(c);
  }
  void setChangeCache(std::shared_ptr<fleet::ChangeCache> c) {
    std::lock_guard lock(mu_);
    cache_ = std::move(c);
  }
  // Both in one step, as a reload publishes them.
  void set(std::shared_ptr<netbox::Client> c, std::shared_ptr<fleet::ChangeCache> cache) {
    std::lock_guard lock(mu_);
    client_ = std::move(c);
    cache_ = std::move(cache);
  }

 private:
  mutable std::mutex mu_;
  std::shared_ptr<netbox::Client> client_;
  std::shared_ptr<fleet::ChangeCache> cache_;  // when --recheck turned it on
};

// What reconciling one VM did: whether a PATCH was sent, and the error of a request that could
// not be carried out.
struct UpdateVmResult {
  bool modified = false;
  std::optional<errors::Error> err;
};

// How the lookup of one VM in NetBox ended: the entry found (and whether by display name), a
// request that failed outright, NetBox's refusal of the search, or none of these: not found.
struct VmLookup {
  std::optional<netbox::NbVM> found;
  bool byDisplay = false;
  // A page of the search held no entry at all: the VM is skipped without a word.
  bool empty = false;
  // A page was no JSON, so it could not be read: the lookup did not complete, and the VM is not
  // created.
  bool unread = false;
  std::optional<errors::Error> err;
  std::optional<netbox::Response> refused;

  static VmLookup Found(netbox::NbVM vm, bool byDisplay) {
    VmLookup l;
    l.found = std::move(vm);
    l.byDisplay = byDisplay;
    return l;
  }
  static VmLookup Failed(std::optional<errors::Error> err,
                         std::optional<netbox::Response> refused) {
    VmLookup l;
    l.err = std::move(err);
    l.refused = std::move(refused);
    return l;
  }
};

// The pages of a VM's search read before it asks NetBox for the exact name instead, and how many
// entries of that name one reply may hold. A search that matches within them sends the
// requests it always did; a short name that thousands of names contain costs at most one more.
inline constexpr std::size_t kSearchPages = 10;
inline constexpr std::size_t kExactLookupLimit = 1000;

class Syncer : public std::enable_shared_from_this<Syncer> {
 public:
  // `order` is shared with the program, which takes each document's place in it at the ack.
  Syncer(Options options, std::shared_ptr<logging::Logger> log,
         std::shared_ptr<const CurrentNetBox> current, std::shared_ptr<fleet::UpdateOrder> order,
         std::shared_ptr<Counts> counts);

  const Options& options() const { return options_; }
  // Only while no document is in flight (tests change the options between documents).
  void SetOptions(Options options) { options_ = std::move(options); }

  // Reconciles every VM of the document at once, then checks for orphans, and gathers the VMs'
  // errors in the order the failing tasks finished. `seq` is the document's place in the order
  // of acknowledgement.
  boost::asio::awaitable<std::optional<errors::Error>> updateVms(
      std::shared_ptr<const tarvex::VmList> list, std::uint64_t seq);

  // Finds the VM in NetBox and patches the custom fields that differ.
  // With `report` (a report's VM task, with --create), a VM NetBox lacks is created.
  boost::asio::awaitable<UpdateVmResult> updateVm(const tarvex::Hypervisor& hv,
                                                  const tarvex::VM& vm,
                                                  PatchQueue::Member member = {},
                                                  std::shared_ptr<ReportCreation> report = {});
  // The search of one VM by name, page by page, at most kSearchPages pages, then the exact name.
  boost::asio::awaitable<VmLookup> searchVm(const tarvex::VM& vm);
  // What follows the lookup, however it was made: the log lines of its outcome, the decision
  // and the PATCH (in a list with bulk PATCHes, where `member` is the VM task's place in the
  // queue), and what the change cache learns.
  boost::asio::awaitable<UpdateVmResult> finishVm(const tarvex::Hypervisor& hv,
                                                  const tarvex::VM& vm, VmLookup lookup,
                                                  PatchQueue::Member member = {},
                                                  std::shared_ptr<ReportCreation> report = {});

  // A new preparation: the devices found so far are forgotten, and --cluster is looked up
  // again (at once, so that a cluster NetBox lacks is logged at start).
  void Prepared(const boost::asio::any_io_executor& ex);
  std::shared_ptr<PreparedCreation> preparedCreation();

  // After a report's VMs: the VMs NetBox places on its hypervisor that it no longer lists,
  // reported and, when clearing, emptied of hv_node and vm_id in the order of updates of their
  // names (`seq` is the report's place in it).
  boost::asio::awaitable<void> checkOrphans(std::shared_ptr<const tarvex::VmList> list,
                                            std::uint64_t seq);
  std::shared_ptr<fleet::OrphanTracker> orphanTracker();

  // Asks NetBox once whether it answers, takes the token and has the custom fields, and logs
  // and records the finding.
  // With --create, also whether the token may add VMs and whether --cluster exists.
  boost::asio::awaitable<void> checkNetBox(std::shared_ptr<netbox::Client> client);

  PatchQueue& patchQueue() { return *patches_; }
  // From now on no PATCH list is sent: the tasks that wait for theirs are being torn down.
  void Close() {
    patches_->Close();
    creates_->Close();
  }
  // No task holds the Syncer or its PATCH queue any more: only their owner does.
  bool Idle() const {
    return weak_from_this().use_count() <= 1 && patches_.use_count() == 1 &&
           creates_.use_count() == 1;
  }

  // Where each VM task of a document delivers its outcome (an error or none).
  using VmQueue = boost::asio::experimental::concurrent_channel<void(boost::system::error_code,
                                                                     std::optional<errors::Error>)>;

 private:
  std::shared_ptr<netbox::Client> client() const { return current_->client(); }
  std::shared_ptr<fleet::ChangeCache> changeCache() const { return current_->changeCache(); }

  // One VM of a document: wait for its turn, reconcile it, log its error, report to the fan-out.
  // `lookup` is what a bulk lookup found for it; without one the VM is searched for.
  boost::asio::awaitable<void> vmTask(std::shared_ptr<const tarvex::VmList> list,
                                      std::shared_ptr<VmQueue> queue, std::string key,
                                      fleet::UpdateOrder::Claim claim, PatchQueue::Member member,
                                      std::optional<VmLookup> lookup = std::nullopt,
                                      std::shared_ptr<ReportCreation> report = {});
  // One VM of a batch: its key, its turn and its place in the PATCH queue.
  struct BatchedVm {
    std::string key;
    fleet::UpdateOrder::Turn turn;
    PatchQueue::Member member;
  };
  // The bulk lookup of one batch of a document's VMs, then their tasks.
  boost::asio::awaitable<void> batchTask(std::shared_ptr<const tarvex::VmList> list,
                                         std::shared_ptr<VmQueue> queue, std::vector<BatchedVm> vms,
                                         std::vector<std::string> names,
                                         std::shared_ptr<ReportCreation> report);
  // Creates the VM that a completed lookup did not find, where its hypervisor's VMs go.
  boost::asio::awaitable<UpdateVmResult> createVm(const tarvex::Hypervisor& hv,
                                                  const tarvex::VM& vm,
                                                  std::shared_ptr<ReportCreation> report,
                                                  PatchQueue::Member member);
  // Where the hypervisor's VMs go: its device's cluster, else --cluster's.
  boost::asio::awaitable<PlaceFinding> placeOf(const tarvex::Hypervisor& hv);
  boost::asio::awaitable<PreparedCreation::Cluster> lookUpCluster();
  // A place in the PATCH queue for a VM task about to start on `ex`; none without bulk PATCHes
  // or in a dry run, which sends no PATCH.
  PatchQueue::Member patchMember(const boost::asio::any_io_executor& ex);
  // Clears one orphan's hv_node and vm_id once it holds its name's turn and NetBox still places
  // it on the hypervisor.
  boost::asio::awaitable<void> clearOrphan(const tarvex::Hypervisor& hv, netbox::NbVM orphan,
                                           std::uint64_t seq);
  // What the change cache compares for the VM: its custom fields' wanted values and, with
  // --vm-fields, those of NetBox's own fields.
  std::string cacheKey(const tarvex::Hypervisor& hv, const tarvex::VM& vm,
                       const WantedVmFields& wanted) const;
  // The check's first part; true when NetBox answered the check and took the token.
  boost::asio::awaitable<bool> checkBasics(std::shared_ptr<netbox::Client> client);
  boost::asio::awaitable<void> checkCreation(std::shared_ptr<netbox::Client> client);
  // Whether the change cache lets the VM skip its lookup and update (and logs so).
  bool skipByCache(const tarvex::Hypervisor& hv, const tarvex::VM& vm);
  // The search's last step: NetBox's entries of exactly the VM's name, one page.
  boost::asio::awaitable<VmLookup> exactVm(const tarvex::VM& vm);
  // The lookup of one VM as the options say.
  boost::asio::awaitable<VmLookup> lookUpVm(const tarvex::VM& vm);

  Options options_;
  std::shared_ptr<logging::Logger> log_;
  std::shared_ptr<const CurrentNetBox> current_;
  std::shared_ptr<fleet::UpdateOrder> order_;
  std::shared_ptr<PatchQueue> patches_ = std::make_shared<PatchQueue>();
  // With --patch=bulk, creations go in POSTs of the VM list, at most one of a name each.
  std::shared_ptr<PatchQueue> creates_ =
      std::make_shared<PatchQueue>(fleet::PatchListLimits{}, PatchQueue::Method::Post);
  std::shared_ptr<Counts> counts_;

  std::mutex creationMu_;
  std::shared_ptr<PreparedCreation> creation_;  // with --create, since the last preparation

  std::mutex orphansMu_;
  std::shared_ptr<fleet::OrphanTracker> orphans_;  // made at the first check
};

}  // namespace nbsync
