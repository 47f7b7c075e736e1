// How often the service writes the refusals of a CA whose CRL has expired or is missing.
#include <gtest/gtest.h>

#include "cmd/tarvex/revocation_log.hpp"

namespace {

using service::RefusalPacer;

TEST(RefusalPacer, WritesOnceAMinutePerCaAndCountsTheRefusalsBetween) {
  RefusalPacer pacer;
  const auto t0 = RefusalPacer::Clock::time_point{} + std::chrono::hours(1);
  EXPECT_EQ(pacer.Due("expired CN=A", t0), 1u);
  EXPECT_FALSE(pacer.Due("expired CN=A", t0 + std::chrono::seconds(1)));
  EXPECT_FALSE(pacer.Due("expired CN=A", t0 + std::chrono::seconds(59)));
  // Another CA has a line of its own at once.
  EXPECT_EQ(pacer.Due("expired CN=B", t0 + std::chrono::seconds(30)), 1u);
  // A minute after the last line: the next one, counting itself and the two held back.
  EXPECT_EQ(pacer.Due("expired CN=A", t0 + RefusalPacer::kInterval), 3u);
  EXPECT_FALSE(pacer.Due("expired CN=A", t0 + RefusalPacer::kInterval + std::chrono::seconds(1)));
}

}  // namespace
