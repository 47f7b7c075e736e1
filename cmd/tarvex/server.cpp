#include "cmd/tarvex/server.hpp"

#include <sched.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <thread>

#include "cmd/tarvex/listener.hpp"
#include "cmd/tarvex/notify.hpp"
#include "cmd/tarvex/systemd.hpp"
#include "multierr/multierr.hpp"
#include "tarvex/consts.hpp"

namespace service {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr auto nothrow = asio::as_tuple(asio::use_awaitable);

// The key of the run's one listener in its pacer of failed accepts.
constexpr const char* kAcceptFailures = "accept";

// Runs on the acceptor's own context. A plain coroutine rather than a capturing lambda: the
// acceptor is a parameter, so the coroutine frame owns its reference.
asio::awaitable<error_code> CloseAcceptor(std::shared_ptr<tcp::acceptor> acceptor) {
  error_code ec;
  acceptor->close(ec);
  co_return ec;
}

}  // namespace

unsigned WorkerThreads() {
  // The CPUs this process may run on (a cpuset, taskset or the unit's CPUAffinity=), not every
  // CPU of the machine: threads beyond those only take turns on them, and each extra context
  // is woken by every new connection.
  unsigned n = 0;
  cpu_set_t allowed;
  if (sched_getaffinity(0, sizeof allowed, &allowed) == 0) n = CPU_COUNT(&allowed);
  if (n == 0) n = std::thread::hardware_concurrency();
  return std::clamp(n, 2u, 8u);
}

Server::Server(Args a, std::shared_ptr<logging::Logger> l) : args(std::move(a)), log(std::move(l)) {
  pool_ = std::make_unique<IoPool>(WorkerThreads());
  inflight_ = std::make_shared<InflightBudget>(InflightBytes(args));
  order_ = std::make_shared<fleet::UpdateOrder>(pool_->Main().get_executor());
  // The metrics' names are fixed here: a failure is a fault of this program, found by its tests.
  metrics_ = ServiceMetrics::New(args.Create).value();
  syncer_ = std::make_shared<nbsync::Syncer>(SyncOptionsOf(args), log, current_, order_, metrics_);
  // Only with the option, so that the metrics of a service without it stay as they were.
  if (!args.VmFields.empty()) (void)metrics_->AddVmFieldCounters();
  // Read at each scrape while the server lives; the endpoint stops before the server goes.
  (void)metrics_->AddClientGauges([this] { return client(); });
  (void)metrics_->AddTlsExpiryGauges([this] {
    std::lock_guard lock(stateMu_);
    return tlsExpiry_;
  });
  // Only what is served is kept: without the endpoint, no hypervisor is remembered.
  if (args.MetricsPerHv && !args.Metrics.empty()) {
    hypervisors_ = std::make_shared<fleet::HypervisorLiveness>();
    (void)metrics_->AddHypervisorGauges(hypervisors_);
  }
}

Server::~Server() {
  // The client's I/O objects belong to the contexts, which go before the Syncer and its view of
  // the NetBox in use: a server whose Start never ran or ended early lets go of it first.
  current_->setClient(nullptr);
}

nbsync::Options SyncOptionsOf(const Args& args) {
  nbsync::Options o;
  o.bulkLookup = BulkLookup(args);
  o.bulkPatch = BulkPatch(args);
  o.dryRun = args.DryRun;
  o.runningOwner = args.RunningOwner;
  o.reportOrphans = ReportOrphans(args);
  o.clearOrphans = ClearOrphans(args);
  o.orphanGrace = OrphanGrace(args);
  o.recheck = RecheckDuration(args);
  o.nbUri = args.NbUri;
  o.vmFields = nbsync::ParseVmFieldSet(args.VmFields);
  o.create = args.Create;
  o.cluster = args.Cluster;
  return o;
}

errors::Result<std::shared_ptr<netbox::Client>> NewDcimClient(
    const Args& args, asio::io_context::executor_type ex,
    std::function<void(const netbox::RequestRecord&)> observer) {
  netbox::ClientSettings settings;
  settings.baseUrl = args.NbUri;
  while (!settings.baseUrl.empty() && settings.baseUrl.back() == '/') settings.baseUrl.pop_back();
  settings.token = args.NbToken;
  settings.maxConnections = NbConnections(args);
  settings.observer = std::move(observer);
  return netbox::Client::New(std::move(ex), std::move(settings));
}

errors::Result<std::shared_ptr<Server>> NewServer(Args args, std::shared_ptr<logging::Logger> log) {
  auto server = std::make_shared<Server>(std::move(args), std::move(log));
  if (auto st = server->prep(); !st) return std::unexpected(st.error());
  return server;
}

std::shared_ptr<fleet::ChangeCache> ChangeCacheFor(
    const std::shared_ptr<fleet::ChangeCache>& current, const Args& args) {
  const auto recheck = RecheckDuration(args);
  if (recheck.count() <= 0) return nullptr;
  if (current && current->NbUri() == args.NbUri && current->Recheck() == recheck) return current;
  return std::make_shared<fleet::ChangeCache>(args.NbUri, recheck);
}

errors::Status Server::prep() {
  log->Debug("cmd.tarvex.Server.prep: Preparing server.");
  auto run = std::make_shared<Run>();
  run->reloadChan = std::make_shared<SignalQueue>(pool_->Main().get_executor(), 1);

  auto uri = ParseListenUri(args.ListenAddr);
  if (!uri) {
    log->Err("cmd.tarvex.Server.prep: Received error parsing URI '%v': %v", args.ListenAddr,
             uri.error());
    return std::unexpected(uri.error());
  }
  if (uri->scheme.empty()) uri->scheme = "tcp";
  if (!HasPort(uri->host)) {
    log->Debug("cmd.tarvex.Server.prep: Canonizing URI '%v'.", args.ListenAddr);
    args.ListenAddr = strfmt::Sprintf("%v://%v:%v", uri->scheme, uri->Hostname(), tarvex::DefPort);
    log->Debug("cmd.tarvex.Server.prep: Canonized URI to '%v'.", args.ListenAddr);
    uri = ParseListenUri(args.ListenAddr);
    if (!uri) {
      log->Err("cmd.tarvex.Server.prep: Received error parsing URI '%v': %v", args.ListenAddr,
               uri.error());
      return std::unexpected(uri.error());
    }
  }
  run->uri = *uri;

  auto client =
      NewDcimClient(args, pool_->Main().get_executor(),
                    [m = metrics_](const netbox::RequestRecord& r) { m->NetBoxRequest(r); });
  if (!client) {
    log->Err("cmd.tarvex.Server.prep: Received error creating NetBox client: %v", client.error());
    return std::unexpected(client.error());
  }

  std::shared_ptr<fleet::ChangeCache> cache = ChangeCacheFor(changeCache(), args);

  auto tlsServer = tarvex::NewServer(args.CommonArgs.TlsConfig);
  if (!tlsServer) {
    log->Err("cmd.tarvex.Server.prep: Received error creating server: %v", tlsServer.error());
    return std::unexpected(tlsServer.error());
  }
  warnExpiredCrls(**tlsServer);
  auto tlsConfig = (*tlsServer)->ToTlsConfig();
  if (!tlsConfig) {
    log->Err("cmd.tarvex.Server.prep: Received error creating TLS configuration: %v",
             tlsConfig.error());
    return std::unexpected(tlsConfig.error());
  }
  run->tlsConfig = std::move(*tlsConfig);
  auto expiry = std::make_shared<const TlsExpiry>(TlsExpiryOf(**tlsServer, *run->tlsConfig));

  // Everything is built: publish it in one step. Connection and VM tasks in flight keep the
  // client and TLS settings they took.
  {
    std::lock_guard lock(stateMu_);
    current_->set(std::move(*client), std::move(cache));
    tlsServer_ = std::move(*tlsServer);
    tlsExpiry_ = std::move(expiry);
    prepared_ = run;
  }
  log->Debug("cmd.tarvex.Server.prep: Finished preparing server.");
  return {};
}

void Server::beginRun(const std::shared_ptr<Run>& run) {
  log->Debug("cmd.tarvex.Server.Start: Starting server.");
  hub_->Subscribe(run->reloadChan);
  asio::co_spawn(pool_->Main(), listenerTask(run), asio::detached);
  asio::co_spawn(pool_->Main(), signalTask(run), asio::detached);
  if (args.Create) syncer_->Prepared(pool_->Main().get_executor());
  // In the background: the listener never waits for NetBox.
  if (args.NbCheck) asio::co_spawn(pool_->Main(), syncer_->checkNetBox(client()), asio::detached);
}

void Server::taskEnded(const std::shared_ptr<Run>& run) {
  std::lock_guard lock(run->doneMu);
  if (--run->tasksLeft == 0) {
    run->done = true;
    run->doneCv.notify_all();
  }
}

std::optional<errors::Error> Server::Start() {
  if (!args.Metrics.empty()) {
    metrics::EndpointOptions options;
    options.evictions = metrics_->EndpointEvictions();
    endpoint_ = std::make_unique<metrics::Endpoint>(
        pool_->Main().get_executor(), args.Metrics, metrics_->registry(),
        [this] { return listening_.load(); }, options);
    if (auto st = endpoint_->Start(); !st) {
      log->Err("cmd.tarvex.Server.Start: Received error opening the metrics listener '%v': %v",
               args.Metrics, st.error());
      endpoint_.reset();
      return st.error();
    }
  }
  hub_ = std::make_shared<SignalHub>(pool_->Main().get_executor());
  hub_->Start();
  std::shared_ptr<Run> run;
  {
    std::lock_guard lock(stateMu_);
    run = prepared_;
  }
  // Every task of the service holds the server or the Syncer (PATCH lists hold their queue): once
  // the owners counted here are all that is left, no task is.
  const long owners = weak_from_this().use_count();
  beginRun(run);

  pool_->Run();

  for (;;) {
    std::unique_lock lock(run->doneMu);
    run->doneCv.wait(lock, [&] { return run->done; });
    if (!run->next) break;
    // A successful reload began the next run; the ended run's errors were logged already.
    auto next = run->next;
    lock.unlock();
    run = next;
  }

  multierr::MultiError errs = multierr::NewMultiError();
  {
    std::lock_guard lock(run->errMu);
    for (const auto& e : run->errChan) errs.AddError(e);
  }

  // Connection and VM tasks still at work are not waited for. Every dump file is renamed into
  // place whole, so ending them never leaves half a document behind.
  if (endpoint_) endpoint_->Stop();
  pool_->Stop();
  // Everything that holds I/O objects of the contexts goes before the contexts themselves.
  run.reset();
  {
    std::lock_guard lock(stateMu_);
    current_->setClient(nullptr);
    tlsServer_.reset();
    prepared_.reset();
  }
  hub_.reset();
  endpoint_.reset();
  order_->Close();
  syncer_->Close();
  // Every task goes while all the contexts exist: a task may touch any of them as it ends.
  pool_->Drain([&] { return weak_from_this().use_count() <= owners && syncer_->Idle(); });
  pool_.reset();

  if (!errs.IsEmpty()) return errs.AsError();
  log->Debug("cmd.tarvex.Server.Start: Server stopped.");
  return std::nullopt;
}

asio::awaitable<std::optional<errors::Error>> Server::updateVms(
    std::shared_ptr<const tarvex::VmList> list, std::vector<std::string> certNames) {
  const std::uint64_t seq = order_->Acknowledged();
  auto err = co_await updateVms(std::move(list), seq, std::move(certNames));
  order_->Settled(seq);
  co_return err;
}

asio::awaitable<std::optional<errors::Error>> Server::updateVms(
    std::shared_ptr<const tarvex::VmList> list, std::uint64_t seq,
    std::vector<std::string> certNames) {
  const auto& hv = list->HV;
  log->Debug("cmd.tarvex.Server.updateVMs: Updating %v VMs for hypervisor '%v' (FQDN: '%v')",
             list->VMs.size(), hv.Name, hv.FQDN);
  // A document that could not be archived goes no further.
  if (args.DumpDir) {
    if (auto st = Dump(*log, *metrics_, *args.DumpDir, *list, certNames); !st) {
      co_return st.error();
    }
  }
  co_return co_await syncer_->updateVms(std::move(list), seq);
}

asio::awaitable<void> Server::connectionTask(tcp::socket socket,
                                             std::shared_ptr<const tarvex::ServerTlsSettings> tls) {
  {
    const auto busy = idleTrim_.Enter();  // until the fan-out of this document has ended
    co_await handler(std::move(socket), std::move(tls));
  }
  if (idleTrim_.Owed()) {
    asio::steady_timer wait(co_await asio::this_coro::executor, IdleTrim::kMinInterval);
    co_await wait.async_wait(asio::as_tuple(asio::use_awaitable));
    idleTrim_.TrimIfIdle();
  }
}

asio::awaitable<void> Server::listenerTask(std::shared_ptr<Run> run) {
  auto self = shared_from_this();
  auto ex = co_await asio::this_coro::executor;
  auto opened = co_await OpenListener(ex, run->uri);
  if (!opened) {
    log->Err("cmd.tarvex.Server.Start: Received error spawning listener: %v", opened.error());
    run->PushError(opened.error());
    taskEnded(run);
    co_return;
  }
  // Every context accepts from the listening socket: a new connection goes to whichever thread
  // is free first and stays there to its end. Should a context not get its share of the socket
  // (out of descriptors), the others accept for it.
  std::vector<std::shared_ptr<tcp::acceptor>> acceptors{std::move(*opened)};
  for (std::size_t i = 1; i < pool_->Size(); ++i) {
    if (auto shared = ShareListener(*acceptors.front(), pool_->At(i))) {
      acceptors.push_back(std::move(*shared));
    }
  }
  {
    std::lock_guard lock(run->sockMu);
    if (run->isStopping) {
      // The run was stopped while the listener was being opened.
      for (auto& a : acceptors) {
        error_code ec;
        a->close(ec);
      }
      taskEnded(run);
      co_return;
    }
    run->socks = acceptors;
    listening_ = true;
    std::lock_guard counted(run->doneMu);
    run->tasksLeft += static_cast<int>(acceptors.size()) - 1;  // each loop ends on its own
  }
  if (isSystemd) {
    auto r = Notify("READY=1");
    if (r.err) {
      log->Err(
          "cmd.tarvex.Server.Start: Error encountered when notifying systemd of changestate to "
          "READY (supported: %v): %v",
          r.sent, *r.err);
    }
  }
  for (std::size_t i = 1; i < acceptors.size(); ++i) {
    asio::co_spawn(pool_->At(i), acceptLoop(run, acceptors[i], i), asio::detached);
  }
  co_await acceptLoop(run, acceptors.front(), 0);
}

asio::awaitable<void> Server::acceptLoop(std::shared_ptr<Run> run,
                                         std::shared_ptr<tcp::acceptor> acceptor,
                                         std::size_t context) {
  auto self = shared_from_this();
  auto ex = co_await asio::this_coro::executor;
  auto& home = pool_->At(context);
  while (!run->isStopping) {
    auto [ec, socket] = co_await acceptor->async_accept(home, nothrow);
    if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) {
      if (context == 0)
        log->Debug("cmd.tarvex.Server.Start: Closing listener; server is stopping.");
      break;
    }
    if (ec) {
      // Out of descriptors, every acceptor fails again and again: one line a second for the
      // listener says so, with how often; each failure is still there at Debug.
      if (auto due = run->acceptFailures.Due(kAcceptFailures, RefusalPacer::Clock::now())) {
        if (*due == 1) {
          log->Warning(
              "cmd.tarvex.Server.Start: Received error accepting connection while closed: %v",
              ec.message());
        } else {
          log->Warning(
              "cmd.tarvex.Server.Start: Received error accepting connection while closed: %v "
              "(accepts failed since the last such line: %d)",
              ec.message(), *due);
        }
      } else {
        log->Debug("cmd.tarvex.Server.Start: Received error accepting connection while closed: %v",
                   ec.message());
      }
      run->PushError(errors::Error(ec.message(), ec));
      // Out of descriptors or memory, the next accept fails the same way at once: a short
      // pause keeps that from spinning a core and flooding the log until some are freed.
      if (ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
          ec == asio::error::no_memory || ec.value() == ENFILE) {
        asio::steady_timer pause(ex, std::chrono::milliseconds(100));
        co_await pause.async_wait(nothrow);
      }
      continue;
    }
    metrics_->Accepted();
    auto tls = run->tlsConfig;
    auto conn = socket.get_executor();
    // Posted, not started here: the handshake would otherwise run on the listener's turn, and
    // this context would accept nothing while it lasts.
    asio::post(conn, [self, conn, socket = std::move(socket), tls = std::move(tls)]() mutable {
      asio::co_spawn(conn, self->connectionTask(std::move(socket), std::move(tls)),
                     [self](std::exception_ptr e) {
                       if (!e) return;
                       try {
                         std::rethrow_exception(e);
                       } catch (const std::exception& ex) {
                         self->log->Err("cmd.tarvex.Server.handler: Unexpected failure: %v",
                                        std::string(ex.what()));
                       } catch (...) {
                         self->log->Err("cmd.tarvex.Server.handler: Unexpected failure.");
                       }
                     });
    });
  }
  taskEnded(run);
}

asio::awaitable<void> Server::signalTask(std::shared_ptr<Run> run) {
  auto self = shared_from_this();
  multierr::MultiError errs = multierr::NewMultiError();
  while (!run->isStopping) {
    auto taken = hub_->Take();
    if (!taken) {
      auto [ec, wake] = co_await run->reloadChan->async_receive(nothrow);
      (void)wake;
      if (ec) break;  // the queue was closed
      continue;
    }
    const int sig = *taken;
    log->Debug("cmd.tarvex.Server.Start: Recived signal %v (%#v): %v", SignalName(sig), sig,
               SignalName(sig));
    if (sig == SIGHUP) {
      log->Debug("cmd.tarvex.Server.Start: Received reload signal...");
      if (auto err = co_await reload(run)) {
        log->Err("cmd.tarvex.Server.Start: Received error while reloading server: %v", *err);
        errs.AddError(*err);
      }
    } else if (auto err = co_await stop(run, false)) {
      log->Err("cmd.tarvex.Server.Start: Received error while stopping server: %v", *err);
      errs.AddError(*err);
    }
  }
  if (!errs.IsEmpty()) run->PushError(errs.AsError());
  taskEnded(run);
}

asio::awaitable<std::optional<errors::Error>> Server::stop(std::shared_ptr<Run> run,
                                                           bool isReload) {
  log->Debug("cmd.tarvex.Server.stop: Stopping server.");
  if (isSystemd && !isReload) {
    auto r = Notify("STOPPING=1");
    if (r.err) {
      log->Err("cmd.tarvex.Server.stop: Received error notifying systemd of stop: %v", *r.err);
      co_return r.err;
    }
  }
  run->isStopping = true;
  listening_ = false;
  hub_->Unsubscribe(run->reloadChan);
  std::vector<std::shared_ptr<tcp::acceptor>> acceptors;
  {
    std::lock_guard lock(run->sockMu);
    acceptors = std::move(run->socks);
  }
  // Each acceptor is closed on its own context, where its loop accepts; all of them are, even
  // when one fails.
  error_code failed;
  for (auto& acceptor : acceptors) {
    error_code ec = co_await asio::co_spawn(acceptor->get_executor(), CloseAcceptor(acceptor),
                                            asio::use_awaitable);
    if (ec && !failed) failed = ec;
  }
  if (failed) {
    log->Err("cmd.tarvex.Server.stop: Received error closing socket: %v", failed.message());
    co_return errors::Error(failed.message(), failed);
  }
  log->Debug("cmd.tarvex.Server.stop: Finished stopping server.");
  co_return std::nullopt;
}

asio::awaitable<std::optional<errors::Error>> Server::reload(std::shared_ptr<Run> run) {
  log->Debug("cmd.tarvex.Server.reload: Reloading server.");
  if (isSystemd) {
    auto r = Notify("RELOADING=1");
    if (r.err) {
      log->Err("cmd.tarvex.Server.reload: Received error notifying systemd of reload: %v", *r.err);
      co_return r.err;
    }
  }
  if (auto err = co_await stop(run, true)) {
    log->Err("cmd.tarvex.Server.reload: Received error stopping server: %v.", *err);
    co_return err;
  }
  if (auto st = prep(); !st) {
    metrics_->Reload(false);
    log->Err("cmd.tarvex.Server.reload: Received error preparing server: %v.", st.error());
    co_return st.error();
  }
  metrics_->Reload(true);
  std::shared_ptr<Run> next;
  {
    std::lock_guard lock(stateMu_);
    next = prepared_;
  }
  {
    std::lock_guard lock(run->doneMu);
    run->next = next;
  }
  beginRun(next);
  idleTrim_.TrimNow();
  log->Debug("cmd.tarvex.Server.reload: Finished reloading server.");
  co_return std::nullopt;
}

}  // namespace service
