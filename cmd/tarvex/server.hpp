// The service object. Connection tasks and VM tasks share it; what a reload replaces (the
// NetBox client, the TLS settings) is swapped whole, and work in flight keeps the instance it
// started with.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "cmd/tarvex/args.hpp"
#include "cmd/tarvex/dump.hpp"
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
#include "fleet/update_order.hpp"
#include "logging/logger.hpp"
#include "metrics/endpoint.hpp"
#include "netbox/client.hpp"
#include "netbox/records.hpp"
#include "sync/syncer.hpp"
#include "tarvex/types.hpp"
#include "tls/config.hpp"
#include "tls/settings.hpp"

namespace service {

// The largest document an agent may announce. A hypervisor with thousands of VMs and their
// domain XML stays well below it; anything larger is refused before a byte of it is read.
inline constexpr std::uint32_t kMaxDocumentBytes = 256u << 20;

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

// What the Syncer is told of the options.
nbsync::Options SyncOptionsOf(const Args& args);

class Server : public std::enable_shared_from_this<Server> {
 public:
  Server(Args args, std::shared_ptr<logging::Logger> log);
  ~Server();

  Args args;
  std::shared_ptr<logging::Logger> log;

  // The NetBox client requests go through at this moment.
  std::shared_ptr<netbox::Client> client() const { return current_->client(); }
  void setClient(std::shared_ptr<netbox::Client> c) { current_->setClient(std::move(c)); }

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

  // The NetBox side, which every verified document is handed to.
  nbsync::Syncer& syncer() { return *syncer_; }
  // Hands the Syncer the options as `args` holds them now: tests change them between documents.
  void applyArgs() {
    syncer_->SetOptions(SyncOptionsOf(args));
    if (!args.VmFields.empty()) (void)metrics_->AddVmFieldCounters();
  }
  // Finds the VM in NetBox and patches the custom fields that differ (the Syncer's).
  boost::asio::awaitable<nbsync::UpdateVmResult> updateVm(const tarvex::Hypervisor& hv,
                                                          const tarvex::VM& vm) {
    return syncer_->updateVm(hv, vm);
  }

  // Dumps the document (when a dump directory is set), then hands it to the Syncer, which
  // reconciles every VM at once and gathers their errors in the order the failing tasks finished.
  // `seq` is the document's place in the order of acknowledgement; without it the document counts
  // as acknowledged now. `certNames` are the names of the client certificate that delivered it
  // (common name, DNS names): a dump's FQDN must be one of them, or the hypervisor's name with or
  // without a domain.
  boost::asio::awaitable<std::optional<errors::Error>> updateVms(
      std::shared_ptr<const tarvex::VmList> list, std::vector<std::string> certNames = {});
  boost::asio::awaitable<std::optional<errors::Error>> updateVms(
      std::shared_ptr<const tarvex::VmList> list, std::uint64_t seq,
      std::vector<std::string> certNames = {});

  // The change cache, when --recheck turned it on.
  std::shared_ptr<fleet::ChangeCache> changeCache() const { return current_->changeCache(); }
  void setChangeCache(std::shared_ptr<fleet::ChangeCache> c) {
    current_->setChangeCache(std::move(c));
  }
  fleet::UpdateOrder& updateOrder() { return *order_; }
  nbsync::PatchQueue& patchQueue() { return syncer_->patchQueue(); }
  ServiceMetrics& counts() { return *metrics_; }
  // The hypervisors heard from, behind the per-hypervisor gauges; none without --hv-metrics and
  // --metrics.
  fleet::HypervisorLiveness* hypervisors() { return hypervisors_.get(); }

  // Asks NetBox once whether it answers, takes the token and has the custom fields, and logs
  // and records the finding (--nb-check; the Syncer's).
  boost::asio::awaitable<void> checkNetBox(std::shared_ptr<netbox::Client> client) {
    return syncer_->checkNetBox(std::move(client));
  }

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
  // The log of a handshake the revocation check refused (cmd/tarvex/revocation_log.cpp).
  void logRevocationRefusal(const std::string& label, const tarvex::RevocationRefusal& refusal,
                            const errors::Error& err);
  // A warning for each loaded CRL whose next update has already passed.
  void warnExpiredCrls(const tarvex::TlsServer& tls);

  // Declared before the contexts: the tasks that their end destroys give back their turns to it,
  // and their places in the Syncer's PATCH queue (the tasks hold the Syncer, the Syncer the order).
  std::shared_ptr<fleet::UpdateOrder> order_;
  // What a reload swaps for the Syncer: the NetBox client and the change cache.
  std::shared_ptr<nbsync::CurrentNetBox> current_ = std::make_shared<nbsync::CurrentNetBox>();
  std::shared_ptr<ServiceMetrics> metrics_;
  std::shared_ptr<nbsync::Syncer> syncer_;
  // Reset when the server has stopped for good: that ends the tasks still at work (connection
  // and VM tasks are not waited for) and releases what they hold.
  std::unique_ptr<IoPool> pool_;
  std::shared_ptr<SignalHub> hub_;

  IdleTrim idleTrim_;  // connection tasks at work; memory goes back when the last one ends
  std::shared_ptr<InflightBudget> inflight_;  // what documents in flight may hold (--inflight)
  RefusalPacer refusals_;                     // how often a CA's CRL refusals are written

  mutable std::mutex stateMu_;  // taken before current_'s own, when both are
  std::shared_ptr<tarvex::TlsServer> tlsServer_;
  std::shared_ptr<Run> prepared_;               // the run prep made ready, begun by Start or reload
  std::shared_ptr<const TlsExpiry> tlsExpiry_;  // of the TLS settings prepared last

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

// The threads that run the service's tasks: one per CPU the process may run on, at least two
// and at most eight.
unsigned WorkerThreads();

}  // namespace service
