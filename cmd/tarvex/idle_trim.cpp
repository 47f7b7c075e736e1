#include "cmd/tarvex/idle_trim.hpp"

#include <malloc.h>

namespace service {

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
  malloc_trim(0);
  trims_.fetch_add(1);
}

}  // namespace service
