// The service's memory: it runs on the allocator it is built for, and what a burst freed goes
// back to the system when the service falls idle, not when the allocator gets round to it.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "cmd/tarvex/idle_trim.hpp"

namespace {

long RssKib() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

TEST(ServiceMemory, RunsOnTheAllocatorItIsBuiltFor) {
  if (std::string(TARVEX_SERVICE_ALLOCATOR) != "jemalloc") {
    GTEST_SKIP() << "this build keeps its runtime's allocator";
  }
  // Every malloc of the process, OpenSSL's included, must resolve to jemalloc, not to glibc.
  Dl_info info{};
  void* malloc_fn = dlsym(RTLD_DEFAULT, "malloc");
  ASSERT_NE(malloc_fn, nullptr);
  ASSERT_NE(dladdr(malloc_fn, &info), 0);
  EXPECT_NE(std::string(info.dli_fname).find("jemalloc"), std::string::npos) << info.dli_fname;
}

TEST(ServiceMemory, FreedBurstGoesBackToTheSystem) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizer's allocator holds freed memory in quarantine";
#endif
  // A burst on two threads, in blocks of the sizes a TLS handshake and a document allocate:
  // each thread fills 40 MiB, then frees it all, as connections ending on their threads do.
  constexpr std::size_t kPerThread = std::size_t{40} << 20;
  constexpr std::size_t kSizes[] = {24, 72, 264, 520, 1100, 4200, 17000};
  const long before = RssKib();
  std::vector<std::vector<void*>> blocks(2);
  auto fill = [&](std::vector<void*>& out) {
    std::size_t total = 0;
    for (std::size_t i = 0; total < kPerThread; ++i) {
      const std::size_t n = kSizes[i % std::size(kSizes)];
      void* p = std::malloc(n);
      ASSERT_NE(p, nullptr);
      std::memset(p, 0x5a, n);
      out.push_back(p);
      total += n;
    }
  };
  auto release = [](std::vector<void*>& out) {
    for (void* p : out) std::free(p);
    std::vector<void*>().swap(out);
  };
  { std::jthread a(fill, std::ref(blocks[0])), b(fill, std::ref(blocks[1])); }
  const long peak = RssKib();
  ASSERT_GT(peak - before, 60 << 10)
      << "the blocks should be resident: " << before << " -> " << peak << " KiB";
  { std::jthread a(release, std::ref(blocks[0])), b(release, std::ref(blocks[1])); }

  service::ReleaseFreeMemory();
  const long after = RssKib();
  EXPECT_LT(after - before, (peak - before) / 4) << "RSS before " << before << " KiB, at the peak "
                                                 << peak << " KiB, after " << after << " KiB";
}

}  // namespace
