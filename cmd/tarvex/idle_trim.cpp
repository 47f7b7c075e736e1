#include "cmd/tarvex/idle_trim.hpp"

#include <malloc.h>

#include <cstddef>

// jemalloc's control interface, present when the program links jemalloc (the service does; its
// tests and sanitizer builds need not).
extern "C" int mallctl(const char* name, void* oldp, std::size_t* oldlenp, void* newp,
                       std::size_t newlen) __attribute__((weak));

namespace service {

void ReleaseFreeMemory() {
  if (mallctl != nullptr) {
    // 4096 is MALLCTL_ARENAS_ALL: every arena purges its unused pages, dirty and muzzy alike.
    mallctl("arena.4096.purge", nullptr, nullptr, nullptr, 0);
    return;
  }
  malloc_trim(0);
}

namespace {

std::int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

void IdleTrim::Leave() {
  if (active_.fetch_sub(1) != 1) return;
  const std::int64_t now = NowNs();
  const std::int64_t last = lastTrimNs_.load();
  if (last != 0 && now - last < std::chrono::nanoseconds(kMinInterval).count()) {
    owed_.store(true);
    return;
  }
  Trim(now);
}

void IdleTrim::TrimIfIdle() {
  if (active_.load() != 0) return;  // the task now at work leaves last and trims then
  if (!owed_.exchange(false)) return;
  Trim(NowNs());
}

void IdleTrim::TrimNow() { Trim(NowNs()); }

void IdleTrim::Trim(std::int64_t now) {
  owed_.store(false);
  lastTrimNs_.store(now);
  ReleaseFreeMemory();
  trims_.fetch_add(1);
}

}  // namespace service
