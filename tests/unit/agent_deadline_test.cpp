// The agent's run deadline: past it, whatever the run is blocked in, the watch ends the process
// with one dated line naming what the run waited for and status 1; a run that ends in time is
// never touched.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "agent/deadline.hpp"
#include "support/pki.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(RunDeadlineDeathTest, ABlockedRunEndsWithItsLineAndStatusOne) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  testpki::TempDir dir;
  const std::string fifo = dir.Path("inventory");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EXIT(
      {
        agent::RunDeadline run(300ms);
        run.Waiting("reading " + fifo);
        // Opening a FIFO that no one writes to blocks in the kernel, beyond any deadline.
        ::open(fifo.c_str(), O_RDONLY | O_CLOEXEC);
        std::_Exit(0);
      },
      testing::ExitedWithCode(1),
      // the child of a thread-safe death test runs the test anew, in a directory of its own
      "^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} reading /[^\n]*/inventory: timed "
      "out after 300ms\n$");
}

TEST(RunDeadline, ARunThatEndsInTimeIsLeftAlone) {
  const auto start = Clock::now();
  {
    agent::RunDeadline run(std::chrono::minutes(10));
    EXPECT_GE(run.Deadline(), start + std::chrono::minutes(10));
    run.Waiting("sending");
  }  // finished at once: the watch thread does not wait out its deadline
  EXPECT_LT(Clock::now() - start, 2s);

  // Finished before the deadline, the watch stays quiet after it has passed.
  agent::RunDeadline run(50ms);
  run.Finish();
  std::this_thread::sleep_for(50ms + agent::RunDeadline::kGrace + 200ms);
  SUCCEED() << "still running";
}

}  // namespace
