// reconcile_bench: reconciles one inventory document of many VMs, every one of them needing a
// patch, against the NetBox stand-in with a fixed latency per request, and prints how close the
// wall time comes to what the connection pool allows: requests x latency / connections in use.
#include <sys/resource.h>

#include <algorithm>
#include <boost/json/parse.hpp>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/tarvex/server.hpp"
#include "netbox/client.hpp"
#include "support/memory_logger.hpp"
#include "support/netbox_standin.hpp"
#include "support/run_coro.hpp"

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kUsage =
    "usage: reconcile_bench [--vms N] [--latency-ms N] [--pool N] [--page-size N]\n"
    "                       [--standin-threads N] [--client-threads N] [--runs N]\n"
    "\n"
    "  --vms N              VMs in the document, all needing a patch (default 5000)\n"
    "  --latency-ms N       delay of the stand-in before every reply (default 5)\n"
    "  --pool N             the client's connection cap (default: the client's default)\n"
    "  --page-size N        the stand-in's page size (default 50)\n"
    "  --standin-threads N  threads serving the stand-in (default 2)\n"
    "  --client-threads N   threads running the service's tasks (default: as the service)\n"
    "  --runs N             repetitions, each against a fresh stand-in (default 3)\n";

struct Settings {
  std::size_t vms = 5000;
  unsigned latencyMs = 5;
  // Taken from the client's own default settings, so a run without --pool measures what the client
  // does when left alone.
  std::size_t pool = netbox::ClientSettings{}.maxConnections;
  std::size_t pageSize = 50;
  unsigned standinThreads = 2;
  unsigned clientThreads = service::WorkerThreads();
  unsigned runs = 3;
};

template <class T>
bool ParseNumber(std::string_view text, T& out, bool zeroAllowed = false) {
  // from_chars reports success after any leading digits, so "5x" would pass as 5; requiring the
  // end to be reached rejects it. A minus sign fails too, as the targets are unsigned, and so does
  // a number too large for the type.
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc{} && end == text.data() + text.size() && (zeroAllowed || out > 0);
}

bool ParseArgs(int argc, char** argv, Settings& s) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view flag = argv[i];
    if (flag == "-h" || flag == "--help") {
      // Needs a terminated string, which holds because the view covers a whole string literal.
      std::fputs(kUsage.data(), stdout);
      std::exit(0);
    }
    // Each option takes a value, so a last argument without one ends the parse, and main prints
    // the usage.
    if (i + 1 >= argc) return false;
    const std::string_view value = argv[++i];
    bool ok = false;
    if (flag == "--vms") {
      ok = ParseNumber(value, s.vms);
    } else if (flag == "--latency-ms") {
      ok = ParseNumber(value, s.latencyMs, true);  // 0: the cost of the requests alone
    } else if (flag == "--pool") {
      ok = ParseNumber(value, s.pool);
    } else if (flag == "--page-size") {
      ok = ParseNumber(value, s.pageSize);
    } else if (flag == "--standin-threads") {
      ok = ParseNumber(value, s.standinThreads);
    } else if (flag == "--client-threads") {
      ok = ParseNumber(value, s.clientThreads);
    } else if (flag == "--runs") {
      ok = ParseNumber(value, s.runs);
    }
    // An unknown flag matches no branch and leaves ok false, so it gets the same message as a bad
    // value. The index already stands on the value, hence i - 1 for the flag.
    if (!ok) {
      std::fprintf(stderr, "reconcile_bench: bad option %s %s\n", argv[i - 1], argv[i]);
      return false;
    }
  }
  return true;
}

// Fixed-width names: none contains another, so every search is answered by one short page.
std::string VmName(std::size_t i) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "vm-%06zu", i);
  return buf;
}

std::shared_ptr<tarvex::VmList> MakeDocument(std::size_t n) {
  auto list = std::make_shared<tarvex::VmList>();
  list->Version = "1.0";
  list->HV.Name = "hv-bench";
  list->HV.FQDN = "hv-bench.example.org";
  list->HV.Type = tarvex::HvTypeLibvirt;
  list->VMsNull = false;
  for (std::size_t i = 0; i < n; ++i) {
    tarvex::VM vm;
    vm.Name = VmName(i);
    vm.Title = "Bench VM " + std::to_string(i);
    vm.UUID.bytes[0] = 0x42;
    // The last two bytes carry the low 16 bits of the index: 300 is 0x012C, so they become 0x01
    // and 0x2C. UUIDs are thus distinct for the first 65536 VMs.
    vm.UUID.bytes[14] = static_cast<std::uint8_t>(i >> 8);
    vm.UUID.bytes[15] = static_cast<std::uint8_t>(i);
    // Counts from 1, so the first VM does not carry 0.
    vm.RuntimeId = i + 1;
    list->VMs.emplace(vm.Name, std::move(vm));
  }
  return list;
}

// Covers all threads of the process since it started, so only the difference of two readings says
// anything about one run.
double CpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  const auto sec = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
  return sec(ru.ru_utime) + sec(ru.ru_stime);
}

// A high-water mark of the whole process that does not fall between runs, which is why main prints
// it once at the end and not per run.
long PeakRssKiB() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;  // KiB on Linux
}

struct Figures {
  double wallSec = 0;
  std::size_t requests = 0;
  std::size_t accepted = 0;  // TCP connections the stand-in accepted
  std::size_t opened = 0;    // TCP connections the client says it opened
  std::size_t peak = 0;      // most requests in progress at the stand-in at one time
  std::size_t patched = 0;   // VMs whose fields now match
  std::size_t errors = 0;    // Err and Warning lines logged
  bool failed = false;
  double cpuSec = 0;  // user + system time of the whole process (client and stand-in) in the run

  // With at most `peak` requests waiting at once, the delays alone take this long: 10000 requests
  // at 5 ms with 50 in progress need 10000 x 5 / 1000 / 50 = 1 s. Zero stands for "no bound", both
  // without latency and when no request was seen, and main tests for it before dividing.
  double LowerBoundSec(unsigned latencyMs) const {
    return peak == 0 ? 0 : static_cast<double>(requests) * latencyMs / 1000.0 / peak;
  }
};

Figures RunOnce(const Settings& s) {
  Figures f;
  netbox_standin::Server nb(netbox_standin::Options{
      .pageSize = s.pageSize, .threads = s.standinThreads, .keepLog = false});
  nb.SetPageSize(s.pageSize);
  for (std::size_t i = 0; i < s.vms; ++i) {
    netbox_standin::Vm vm;
    vm.name = VmName(i);
    // Both values differ from the document's, so each record needs a patch. The count at the end
    // relies on hv_node starting as something other than the document's HV name.
    vm.customFields = boost::json::object{{"hv_node", "old-hv"}, {"vm_title", "stale"}};
    nb.AddVm(std::move(vm));
  }
  const auto doc = MakeDocument(s.vms);

  // Declared before the server and the client because locals are destroyed in reverse order: the
  // client is built on this runner's executor, so the handles to both go first.
  testsupport::CoroRunner runner(s.clientThreads);
  auto log = std::make_shared<testsupport::MemoryLogger>(false);
  service::Args args;
  args.NbUri = nb.BaseUrl();
  args.NbToken = std::string(netbox_standin::kDefaultToken);
  auto server = std::make_shared<service::Server>(args, log);
  netbox::ClientSettings cs;
  cs.baseUrl = nb.BaseUrl();
  // The client gets the address without its last character, while the service arguments keep it
  // whole.
  cs.baseUrl.pop_back();
  cs.token = args.NbToken;
  cs.maxConnections = s.pool;
  auto client = netbox::Client::New(runner.executor(), cs);
  if (!client) {
    std::fprintf(stderr, "reconcile_bench: %s\n", client.error().message().c_str());
    f.failed = true;
    return f;
  }
  server->setClient(*client);
  nb.SetLatency(std::chrono::milliseconds(s.latencyMs));

  const auto start = Clock::now();
  const double cpuStart = CpuSeconds();
  std::optional<errors::Error> err;
  try {
    // The call blocks here until the task is done or an exception comes out of Run; the 600
    // seconds are passed as its limit.
    err = runner.Run(server->updateVms(doc), std::chrono::seconds(600));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "reconcile_bench: %s\n", e.what());
    f.failed = true;
    return f;
  }
  // Wall time is read first, so neither the CPU reading nor the counting below is part of it.
  f.wallSec = std::chrono::duration<double>(Clock::now() - start).count();
  f.cpuSec = CpuSeconds() - cpuStart;
  // Unlike an exception, a returned error does not end the function: the counters are still
  // collected, so the printed line shows how far the run came. The message is cut at 300 bytes.
  if (err) {
    std::fprintf(stderr, "reconcile_bench: updateVms: %.300s\n", err->message().c_str());
    f.failed = true;
  }
  f.requests = nb.Requests();
  f.accepted = nb.Connections();
  f.opened = (*client)->ConnectionsOpened();
  f.peak = nb.PeakConcurrency();
  f.errors = log->CountLevel(logging::Level::Err) + log->CountLevel(logging::Level::Warning);
  for (const auto& vm : nb.Vms()) {
    const auto* hv = vm.customFields.if_contains("hv_node");
    if (hv && hv->is_string() && hv->as_string() == doc->HV.Name) ++f.patched;
  }
  return f;
}

}  // namespace

// Exits with 2 for bad options, 1 when a run failed, left a VM unpatched or logged a warning or
// error, and 0 otherwise. The two targets are only printed and do not change the exit status.
int main(int argc, char** argv) {
  Settings s;
  if (!ParseArgs(argc, argv, s)) {
    std::fputs(kUsage.data(), stderr);
    return 2;
  }
  std::printf(
      "reconcile_bench: %zu VMs (all need a patch), latency %u ms/request, page size %zu, pool "
      "cap %zu, %u client threads, %u stand-in threads, %u hardware threads\n",
      s.vms, s.latencyMs, s.pageSize, s.pool, s.clientThreads, s.standinThreads,
      std::thread::hardware_concurrency());
  std::vector<Figures> all;
  bool ok = true;
  // ParseNumber refuses 0 for --runs, so at least one entry lands in `all`; the searches for the
  // best run and the most connections dereference their result and depend on that.
  for (unsigned run = 1; run <= s.runs; ++run) {
    const Figures f = RunOnce(s);
    if (f.failed) ok = false;
    const double bound = f.LowerBoundSec(s.latencyMs);
    std::printf(
        "run %u: wall %.3f s | requests %zu | connections opened %zu (stand-in accepted %zu) | "
        "in use (peak concurrency) %zu | lower bound %.3f s | wall/bound %.2f | patched %zu/%zu "
        "| errors logged %zu | process CPU %.2f s\n",
        run, f.wallSec, f.requests, f.opened, f.accepted, f.peak, bound,
        bound > 0 ? f.wallSec / bound : 0.0, f.patched, s.vms, f.errors, f.cpuSec);
    // Shows each run's line at once, even when the output goes to a pipe or file and would
    // otherwise be buffered.
    std::fflush(stdout);
    if (f.patched != s.vms || f.errors != 0) ok = false;
    all.push_back(f);
  }
  const auto best = *std::min_element(
      all.begin(), all.end(), [&](const auto& a, const auto& b) { return a.wallSec < b.wallSec; });
  // The bound comes from the best run's own request count and peak, since both can differ between
  // runs.
  const double bound = best.LowerBoundSec(s.latencyMs);
  const double ratio = bound > 0 ? best.wallSec / bound : 0.0;
  const std::size_t maxOpened =
      std::max_element(all.begin(), all.end(), [](const auto& a, const auto& b) {
        return a.accepted < b.accepted;
      })->accepted;
  if (bound > 0) {
    std::printf("best run: wall %.3f s, lower bound %.3f s, wall/bound %.2f (target <= 1.50: %s)\n",
                best.wallSec, bound, ratio, ratio <= 1.5 ? "met" : "MISSED");
  } else {
    // No latency, no bound: the wall time is what the requests cost by themselves.
    std::printf("best run: wall %.3f s, %.0f requests/s\n", best.wallSec,
                static_cast<double>(best.requests) / best.wallSec);
  }
  std::printf("connections opened, most in any run: %zu (target <= pool cap %zu: %s)\n", maxOpened,
              s.pool, maxOpened <= s.pool ? "met" : "MISSED");
  std::printf("peak RSS: %.1f MiB\n", static_cast<double>(PeakRssKiB()) / 1024.0);
  if (!ok) std::printf("WARNING: some run did not reconcile every VM cleanly\n");
  return ok ? 0 : 1;
}
