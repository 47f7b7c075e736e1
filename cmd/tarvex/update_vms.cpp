/*
 * Takes one hypervisor's VM list, archives it when a dump directory is set, then updates its VMs
 * concurrently and gathers their errors into one. The dump comes first, and its failure ends the
 * call before any VM is touched. Each VM gets a detached coroutine that reports through a shared
 * channel, and the parent counts reports instead of joining tasks. A task that ended without
 * reporting would therefore leave the parent waiting.
 */
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <ctime>

#include "cmd/tarvex/server.hpp"
#include "multierr/multierr.hpp"
#include "paths/paths.hpp"
#include "tarvex/vmlist_json.hpp"

namespace service {

namespace asio = boost::asio;
using boost::system::error_code;

// A slash would add path levels, "." and ".." would name the dump directory itself or its parent,
// and a NUL would cut the path short in a system call. So "a/b" is refused, while "a..b" passes.
errors::Status CheckFqdnForDump(const std::string& fqdn) {
  // The FQDN comes from the agent's document: it must name exactly one directory inside the
  // dump directory and nothing else.
  if (fqdn.empty() || fqdn == "." || fqdn == ".." || fqdn.find('/') != std::string::npos ||
      fqdn.find('\0') != std::string::npos) {
    return errors::Fail(strfmt::Sprintf("FQDN %q cannot name a dump directory", fqdn));
  }
  return {};
}

namespace {

constexpr mode_t kDumpDirMode = 0700;
constexpr mode_t kDumpFileMode = 0600;

// Archives the document below the dump directory; every failure is logged here.
errors::Status Dump(logging::Logger& log, const std::string& dumpDir, const tarvex::VmList& list) {
  const auto& hv = list.HV;
  if (auto st = paths::MakeDirAll(dumpDir, kDumpDirMode); !st) {
    log.Err("cmd.tarvex.Server.updateVMs: Received error creating root dump dir '%s': %v", dumpDir,
            st.error());
    return st;
  }
  if (auto st = CheckFqdnForDump(hv.FQDN); !st) {
    // Built for the log line only, with one slash between the parts whether or not dumpDir ends in
    // one.
    std::string shown = dumpDir + (dumpDir.ends_with('/') ? "" : "/") + hv.FQDN;
    log.Err("cmd.tarvex.Server.updateVMs: Received error creating dump dir '%s': %v", shown,
            st.error());
    return st;
  }
  const std::string hvDir = paths::Clean(dumpDir + "/" + hv.FQDN);
  log.Debug(
      "cmd.tarvex.Server.updateVMs: Dumping enabled; dumping VMs for hypervisor '%s' at '%s'.",
      hv.FQDN, hvDir);
  if (auto st = paths::MakeDirAll(hvDir, kDumpDirMode); !st) {
    log.Err("cmd.tarvex.Server.updateVMs: Received error creating dump dir '%s': %v", hvDir,
            st.error());
    return st;
  }
  const std::string json = tarvex::EncodeVmList(list);
  // The name is the UNIX time in whole seconds, so dumps of one hypervisor differ in name only
  // when taken in different seconds.
  const std::string file = hvDir + "/" + strfmt::Sprintf("%d.json", std::time(nullptr));
  if (auto st = paths::WriteFileAtomic(file, json, kDumpFileMode); !st) {
    log.Err("cmd.tarvex.Server.updateVMs: Received error writing JSON from HV '%s' to '%s': %v",
            hv.Name, file, st.error());
    return st;
  }
  return {};
}

}  // namespace

// The parameters are taken by value so that the coroutine owns them: it runs detached and may
// still be suspended when the loop that spawned it has moved on.
asio::awaitable<void> Server::vmTask(std::shared_ptr<const tarvex::VmList> list,
                                     std::shared_ptr<VmQueue> queue, std::string key) {
  auto self = shared_from_this();
  std::optional<errors::Error> err;
  // An exception leaving a detached coroutine would be dropped along with the report, so it is
  // turned into an error here, including the one at() throws for an unknown key.
  try {
    const auto& vm = list->VMs.at(key);
    if (!vm) {
      err = errors::Error("the document lists this VM as null");
    } else {
      err = (co_await updateVm(list->HV, *vm)).err;
    }
  } catch (const std::exception& e) {
    err = errors::Error(e.what());
  }
  if (err) {
    log->Err("cmd.tarvex.Server.updateVMs: Received error updating VM '%v' on hypervisor %v: %v",
             key, list->HV.Name, *err);
  }
  // Sent on success too, with an empty optional, because updateVms waits for a fixed number of
  // reports.
  queue->try_send(error_code{}, std::move(err));
}

asio::awaitable<std::optional<errors::Error>> Server::updateVms(
    std::shared_ptr<const tarvex::VmList> list) {
  const auto& hv = list->HV;
  const std::size_t n = list->VMs.size();
  log->Debug("cmd.tarvex.Server.updateVMs: Updating %v VMs for hypervisor '%v' (FQDN: '%v')", n,
             hv.Name, hv.FQDN);
  multierr::MultiError errs = multierr::NewMultiError();

  if (args.DumpDir) {
    if (auto st = Dump(*log, *args.DumpDir, *list); !st) co_return st.error();
  }
  // An empty list has still been archived above.
  if (n == 0) co_return std::nullopt;

  // One task per VM, all at once. Each reports exactly once; the queue has room for every
  // report, so no task ever waits to deliver its error.
  auto ex = co_await asio::this_coro::executor;
  using Queue =
      asio::experimental::concurrent_channel<void(error_code, std::optional<errors::Error>)>;
  auto queue = std::make_shared<Queue>(ex, n);
  auto self = shared_from_this();
  for (const auto& [key, vm] : list->VMs) {
    asio::co_spawn(ex, vmTask(list, queue, key), asio::detached);
  }

  // Reports arrive in the order the tasks finish. With three VMs the loop receives three times,
  // whichever comes first, and after that no update is still running.
  for (std::size_t done = 0; done < n; ++done) {
    auto [ec, err] = co_await queue->async_receive(asio::as_tuple(asio::use_awaitable));
    // The receive itself failed, for instance because it was cancelled; the errors gathered so far
    // then decide the result.
    if (ec) break;
    errs.AddError(err);
  }
  if (!errs.IsEmpty()) co_return errs.AsError();
  // Reached only when no error was gathered, which is why the error count is a constant 0.
  log->Debug(
      "cmd.tarvex.Server.updateVMs: Finished updating %v VMs for hypervisor '%v' (FQDN: '%v') "
      "with %v errors.",
      n, hv.Name, hv.FQDN, 0);
  co_return std::nullopt;
}

}  // namespace service
