// hypervisor_liveness_bench: what --hv-metrics costs with a full set of hypervisors. Fills
// fleet::HypervisorLiveness to its bound (100,000) with names of a given length and prints the
// memory per entry (glibc's allocator, mallinfo2), the time of a report of a known and of a new
// hypervisor, and the time and size of one scrape of the two gauges.
//   hypervisor_liveness_bench [NAME_BYTES...]    default: 10 22 40
#include <malloc.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "cmd/tarvex/service_metrics.hpp"
#include "fleet/hypervisor_liveness.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using fleet::HypervisorLiveness;

// The i-th of many distinct names of exactly `bytes` bytes, like "hv000042.dc1.example.org".
std::string Name(std::size_t i, std::size_t bytes) {
  char head[16];
  std::snprintf(head, sizeof head, "hv%06zu", i);
  std::string n = head;
  const std::string tail = ".dc1.example.org.rack.row.hall.site.region.zone";
  while (n.size() < bytes) n += tail;
  n.resize(bytes);
  return n;
}

double Millis(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

void Measure(std::size_t nameBytes) {
  constexpr std::size_t n = HypervisorLiveness::kCapacity;
  std::vector<std::string> names;
  names.reserve(n + 1000);
  for (std::size_t i = 0; i < n + 1000; ++i) names.push_back(Name(i, nameBytes));

  const std::size_t before = mallinfo2().uordblks;
  auto hvs = std::make_shared<HypervisorLiveness>();
  const auto now = HypervisorLiveness::Clock::now();
  for (std::size_t i = 0; i < n; ++i) hvs->Record(names[i], 100, now);
  const std::size_t used = mallinfo2().uordblks - before;

  auto t = Clock::now();
  for (std::size_t i = 0; i < n; ++i) hvs->Record(names[i], 101, now);
  const double known = Millis(Clock::now() - t) * 1000 / n;
  t = Clock::now();
  for (std::size_t i = n; i < n + 1000; ++i) hvs->Record(names[i], 100, now);  // each evicts one
  const double added = Millis(Clock::now() - t) * 1000 / 1000;

  auto m = service::ServiceMetrics::New();
  if (!m || !(*m)->AddHypervisorGauges(hvs)) {
    std::fprintf(stderr, "hypervisor_liveness_bench: the gauges could not be registered\n");
    std::exit(1);
  }
  t = Clock::now();
  const std::string text = (*m)->registry()->Render();
  const double scrape = Millis(Clock::now() - t);

  std::printf("%10zu %14.0f %12.1f %12.2f %12.2f %10.1f %12.1f\n", nameBytes,
              static_cast<double>(used) / n, static_cast<double>(used) / (1024 * 1024), known,
              added, scrape, static_cast<double>(text.size()) / (1024 * 1024));
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::size_t> lengths;
  for (int i = 1; i < argc; ++i) lengths.push_back(std::strtoul(argv[i], nullptr, 10));
  if (lengths.empty()) lengths = {10, 22, 40};
  std::printf("%zu hypervisors\n", HypervisorLiveness::kCapacity);
  std::printf("%10s %14s %12s %12s %12s %10s %12s\n", "name bytes", "bytes/entry", "MiB",
              "known us", "new us", "scrape ms", "scrape MiB");
  for (std::size_t bytes : lengths) Measure(bytes);
}
