// The service object. Connection tasks and VM tasks share it; what a reload replaces (the
// NetBox client, the TLS settings) is swapped whole, and work in flight keeps the instance it
// started with.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "cmd/tarvex/args.hpp"
#include "sync/bulk_patch.hpp"
#include "cmd/tarvex/idle_trim.hpp"
#include "cmd/tarvex/inflight.hpp"
#include "cmd/tarvex/io_pool.hpp"
#include "cmd/tarvex/listen_uri.hpp"
#include "cmd/tarvex/revocation_log.hpp"
#include "cmd/tarvex/service_metrics.hpp"
#include "cmd/tarvex/signals.hpp"
#include "errors/error.hpp"
#include "fleet/change_cache.hpp"
#include "fleet/hypervisor_liveness.hpp"
#include "fleet/orphans.hpp"
#include "fleet/update_order.hpp"
#include "logging/logger.hpp"
#include "metrics/endpoint.hpp"
#include "netbox/client.hpp"
#include "netbox/records.hpp"
#include "tarvex/types.hpp"
#include "tls/config.hpp"
#include "tls/settings.hpp"

namespace service {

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

// The largest document an agent may announce. A hypervisor with thousands of VMs and their
// domain XML stays well below it; anything larger is refused before a byte of it is read.
inline constexpr std::uint32_t kMaxDocumentBytes = 256u << 20;

// The pages of a VM's search read before it asks NetBox for the exact name instead, and how many
// entries of that name one reply may hold. A search that matches within them sends the
// requests it always did; a short name that thousands of names contain costs at most one more.
inline constexpr std::size_t kSearchPages = 10;
inline constexpr std::size_t kExactLookupLimit = 1000;

// One working period of the server, from a start or a successful reload to the next stop.
struct Run {
  std::shared_ptr<SignalQueue> reloadChan;  // wakes the signal task
  std::atomic<bool> isStopping{false};
  std::shared_ptr<const tarvex::ServerTlsSettings> tlsConfig;
  ListenUri uri;

  // The listener's acceptors, one per context, handed between the listener task and stop under
  // the lock.
  std::mutex sockMu;
  std::vector<std::shared_ptr<boost::asio::ip::tcp::acceptor>> socks;

  // The error queue: two errors; further ones are dropped so no task ever blocks on it.
  std::mutex errMu;
  std::vector<errors::Error> errChan;
  void PushError(const errors::Error& e) {
    std::lock_guard lock(errMu);
    if (errChan.size() < 2) errChan.push_back(e);
  }

  // Failed accepts: a Warning at most once a second for the listener, the others at Debug.
  RefusalPacer acceptFailures{std::chrono::seconds(1)};

  // The done signal, raised when the listener's accept loops and the signal task have all
  // ended (until the listener is open, its task counts as one).
  std::mutex doneMu;
  std::condition_variable doneCv;
  bool done = false;
  int tasksLeft = 2;
  std::shared_ptr<Run> next;  // the run a successful reload began
};

class Server : public std::enable_shared_from_this<Server> {
 public:
  Server(Args args, std::shared_ptr<logging::Logger> log);
  ~Server();

  Args args;
  std::shared_ptr<logging::Logger> log;

  // The NetBox client requests go through at this moment.
  std::shared_ptr<netbox::Client> client() const {
    std::lock_guard lock(stateMu_);
    return client_;
  }
  void setClient(std::shared_ptr<netbox::Client> c) {
    std::lock_guard lock(stateMu_);
    client_ = std::move(c);
  }

  // Prepares the server for its next run: listen URI, NetBox client, TLS settings.
  errors::Status prep();
  // Begins the first run and blocks until the server has stopped for good.
  std::optional<errors::Error> Start();

  // The task of one accepted connection: the handler, then, when it was the last task at work,
  // handing freed memory back to the system.
  boost::asio::awaitable<void> connectionTask(boost::asio::ip::tcp::socket socket,
                                              std::shared_ptr<const tarvex::ServerTlsSettings> tls);

  // Serves one accepted connection: handshake, the document, its acknowledgement, then the
  // name check and the fan-out.
  boost::asio::awaitable<void> handler(boost::asio::ip::tcp::socket socket,
                                       std::shared_ptr<const tarvex::ServerTlsSettings> tls);

  // Finds the VM in NetBox and patches the custom fields that differ.
  boost::asio::awaitable<UpdateVmResult> updateVm(const tarvex::Hypervisor& hv,
                                                  const tarvex::VM& vm,
                                                  PatchQueue::Member member = {});
  // The search of one VM by name, page by page, at most kSearchPages pages, then the exact name.
  boost::asio::awaitable<VmLookup> searchVm(const tarvex::VM& vm);
  // What follows the lookup, however it was made: the log lines of its outcome, the decision
  // and the PATCH (in a list with --patch=bulk, where `member` is the VM task's place in the
  // queue), and what the change cache learns.
  boost::asio::awaitable<UpdateVmResult> finishVm(const tarvex::Hypervisor& hv,
                                                  const tarvex::VM& vm, VmLookup lookup,
                                                  PatchQueue::Member member = {});

  // Dumps the document (when a dump directory is set), then reconciles every VM at once and
  // gathers their errors in the order the failing tasks finished. `seq` is the document's place
  // in the order of acknowledgement; without it the document counts as acknowledged now.
  // `certNames` are the names of the client certificate that delivered it (common name, DNS
  // names): a dump's FQDN must be one of them, or the hypervisor's name with or without a domain.
  boost::asio::awaitable<std::optional<errors::Error>> updateVms(
      std::shared_ptr<const tarvex::VmList> list, std::vector<std::string> certNames = {});
  boost::asio::awaitable<std::optional<errors::Error>> updateVms(
      std::shared_ptr<const tarvex::VmList> list, std::uint64_t seq,
      std::vector<std::string> certNames = {});

  // The change cache, when --recheck turned it on.
  std::shared_ptr<fleet::ChangeCache> changeCache() const {
    std::lock_guard lock(stateMu_);
    return cache_;
  }
  void setChangeCache(std::shared_ptr<fleet::ChangeCache> c) {
    std::lock_guard lock(stateMu_);
    cache_ = std::move(c);
  }
  fleet::UpdateOrder& updateOrder() { return *order_; }
  PatchQueue& patchQueue() { return *patches_; }
  ServiceMetrics& counts() { return *metrics_; }
  // The hypervisors heard from, behind the per-hypervisor gauges; none without --hv-metrics and
  // --metrics.
  fleet::HypervisorLiveness* hypervisors() { return hypervisors_.get(); }

  // After a report's VMs: the VMs NetBox places on its hypervisor that it no longer lists
  // (--orphans), reported and, with clear, emptied of hv_node and vm_id in the order of updates
  // of their names (`seq` is the report's place in it).
  boost::asio::awaitable<void> checkOrphans(std::shared_ptr<const tarvex::VmList> list,
                                            std::uint64_t seq);
  std::shared_ptr<fleet::OrphanTracker> orphanTracker();

  // Asks NetBox once whether it answers, takes the token and has the custom fields, and logs
  // and records the finding (--nb-check).
  boost::asio::awaitable<void> checkNetBox(std::shared_ptr<netbox::Client> client);

  // Where each VM task of a document delivers its outcome (an error or none).
  using VmQueue = boost::asio::experimental::concurrent_channel<void(boost::system::error_code,
                                                                     std::optional<errors::Error>)>;

 private:
  boost::asio::awaitable<std::optional<errors::Error>> stop(std::shared_ptr<Run> run,
                                                            bool isReload);
  boost::asio::awaitable<std::optional<errors::Error>> reload(std::shared_ptr<Run> run);
  void beginRun(const std::shared_ptr<Run>& run);
  boost::asio::awaitable<void> listenerTask(std::shared_ptr<Run> run);
  // Accepts connections onto the pool's context `context`, where the acceptor lives, until the
  // run stops; context 0's loop is the listener task's own.
  boost::asio::awaitable<void> acceptLoop(std::shared_ptr<Run> run,
                                          std::shared_ptr<boost::asio::ip::tcp::acceptor> acceptor,
                                          std::size_t context);
  boost::asio::awaitable<void> signalTask(std::shared_ptr<Run> run);
  void taskEnded(const std::shared_ptr<Run>& run);
  // One VM of a document: wait for its turn, reconcile it, log its error, report to the fan-out.
  // `lookup` is what a bulk lookup found for it; without one the VM is searched for.
  boost::asio::awaitable<void> vmTask(std::shared_ptr<const tarvex::VmList> list,
                                      std::shared_ptr<VmQueue> queue, std::string key,
                                      fleet::UpdateOrder::Claim claim, PatchQueue::Member member,
                                      std::optional<VmLookup> lookup = std::nullopt);
  // One VM of a batch: its key, its turn and its place in the PATCH queue.
  struct BatchedVm {
    std::string key;
    fleet::UpdateOrder::Turn turn;
    PatchQueue::Member member;
  };
  // The bulk lookup of one batch of a document's VMs, then their tasks.
  boost::asio::awaitable<void> batchTask(std::shared_ptr<const tarvex::VmList> list,
                                         std::shared_ptr<VmQueue> queue, std::vector<BatchedVm> vms,
                                         std::vector<std::string> names);
  // A place in the PATCH queue for a VM task about to start on `ex`; none without --patch=bulk
  // or in a dry run, which sends no PATCH.
  PatchQueue::Member patchMember(const boost::asio::any_io_executor& ex);
  // Clears one orphan's hv_node and vm_id once it holds its name's turn and NetBox still places
  // it on the hypervisor.
  boost::asio::awaitable<void> clearOrphan(const tarvex::Hypervisor& hv, netbox::NbVM orphan,
                                           std::uint64_t seq);
  // Whether the change cache lets the VM skip its lookup and update (and logs so).
  bool skipByCache(const tarvex::Hypervisor& hv, const tarvex::VM& vm);
  // The search's last step: NetBox's entries of exactly the VM's name, one page.
  boost::asio::awaitable<VmLookup> exactVm(const tarvex::VM& vm);
  // The lookup of one VM as the --lookup option says.
  boost::asio::awaitable<VmLookup> lookUpVm(const tarvex::VM& vm);

  // The log of a handshake the revocation check refused (cmd/tarvex/revocation_log.cpp).
  void logRevocationRefusal(const std::string& label, const tarvex::RevocationRefusal& refusal,
                            const errors::Error& err);
  // A warning for each loaded CRL whose next update has already passed.
  void warnExpiredCrls(const tarvex::TlsServer& tls);

  // Declared before the contexts: the tasks that their end destroys give back their turns to it,
  // and their places in the PATCH queue.
  std::unique_ptr<fleet::UpdateOrder> order_;
  std::shared_ptr<PatchQueue> patches_ = std::make_shared<PatchQueue>();
  // Reset when the server has stopped for good: that ends the tasks still at work (connection
  // and VM tasks are not waited for) and releases what they hold.
  std::unique_ptr<IoPool> pool_;
  std::shared_ptr<SignalHub> hub_;

  IdleTrim idleTrim_;  // connection tasks at work; memory goes back when the last one ends
  std::shared_ptr<InflightBudget> inflight_;  // what documents in flight may hold (--inflight)
  RefusalPacer refusals_;                     // how often a CA's CRL refusals are written

  mutable std::mutex stateMu_;
  std::shared_ptr<netbox::Client> client_;
  std::shared_ptr<tarvex::TlsServer> tlsServer_;
  std::shared_ptr<Run> prepared_;              // the run prep made ready, begun by Start or reload
  std::shared_ptr<fleet::ChangeCache> cache_;  // kept by a reload while the NetBox URI stays
  std::shared_ptr<fleet::OrphanTracker> orphans_;  // made at the first check
  std::shared_ptr<const TlsExpiry> tlsExpiry_;     // of the TLS settings prepared last

  std::shared_ptr<ServiceMetrics> metrics_;
  std::shared_ptr<fleet::HypervisorLiveness> hypervisors_;  // with --hv-metrics and --metrics
  std::unique_ptr<metrics::Endpoint> endpoint_;             // with --metrics, from Start to the end
  std::atomic<bool> listening_{false};  // the TLS listener is open: /healthz says so
};

// Creates the server and prepares it.
errors::Result<std::shared_ptr<Server>> NewServer(Args args, std::shared_ptr<logging::Logger> log);

// The NetBox client made from the options: base URL, token, pool and time limit; `observer`
// is told of every request.
errors::Result<std::shared_ptr<netbox::Client>> NewDcimClient(
    const Args& args, boost::asio::io_context::executor_type ex,
    std::function<void(const netbox::RequestRecord&)> observer = {});

// The change cache a preparation goes on with: the current one while it describes the same
// NetBox with the same recheck duration, a new empty one otherwise, none when --recheck is off.
std::shared_ptr<fleet::ChangeCache> ChangeCacheFor(
    const std::shared_ptr<fleet::ChangeCache>& current, const Args& args);

// Why an FQDN cannot name the dump directory of the hypervisor `hvName` whose certificate
// carries `certNames`, if it cannot: it must name one directory (not empty, ".", "..", no "/" or
// control character) and be one of `certNames`, or `hvName`, or begin with `hvName` and a ".",
// ASCII letter case aside.
errors::Status CheckFqdnForDump(const std::string& fqdn, const std::string& hvName,
                                const std::vector<std::string>& certNames);

// The threads that run the service's tasks: one per CPU the process may run on, at least two
// and at most eight.
unsigned WorkerThreads();

}  // namespace service
