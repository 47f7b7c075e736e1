// The memory for documents in flight: first come, first served, a wait that ends at its deadline
// without keeping a place, and reservations that grow only into free room and give back what
// they shrink by to whoever waits.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <string>
#include <vector>

#include "cmd/tarvex/inflight.hpp"

namespace {

namespace asio = boost::asio;
using service::InflightBudget;
using namespace std::chrono_literals;

struct Outcome {
  std::string name;
  bool granted = false;
  InflightBudget::Clock::duration after{};
};

// Asks for `bytes` with a deadline `wait` from now, records how it ended, holds what it got for
// `hold`, then gives it back.
asio::awaitable<void> Ask(std::shared_ptr<InflightBudget> budget, std::string name,
                          std::uint64_t bytes, std::chrono::milliseconds wait,
                          std::chrono::milliseconds hold, std::vector<Outcome>& log) {
  const auto start = InflightBudget::Clock::now();
  auto room = co_await budget->Acquire(bytes, start + wait);
  log.push_back({name, room.has_value(), InflightBudget::Clock::now() - start});
  asio::steady_timer t(co_await asio::this_coro::executor, hold);
  co_await t.async_wait(asio::use_awaitable);
}

TEST(Inflight, FirstComeFirstServedWithinEachDeadline) {
  asio::io_context io(1);
  auto budget = std::make_shared<InflightBudget>(100);
  std::vector<Outcome> log;
  auto ask = [&](const char* name, std::uint64_t bytes, std::chrono::milliseconds wait,
                 std::chrono::milliseconds hold) {
    asio::co_spawn(io, Ask(budget, name, bytes, wait, hold, log), asio::detached);
  };
  ask("first", 60, 1000ms, 300ms);  // at once; held 300 ms
  ask("big", 50, 2000ms, 100ms);    // waits for the first
  ask("small", 10, 2000ms, 0ms);    // would fit now, but waits behind "big"
  ask("late", 40, 100ms, 0ms);      // gives up before anything is given back
  ask("never", 101, 2000ms, 0ms);   // more than there is: refused at once
  io.run_for(5s);

  ASSERT_EQ(log.size(), 5u);
  EXPECT_EQ(log[0].name, "first");
  EXPECT_EQ(log[1].name, "never");
  EXPECT_FALSE(log[1].granted);
  EXPECT_EQ(log[2].name, "late");
  EXPECT_FALSE(log[2].granted);
  EXPECT_GE(log[2].after, 100ms);
  EXPECT_EQ(log[3].name, "big");
  EXPECT_TRUE(log[3].granted);
  EXPECT_GE(log[3].after, 300ms);
  EXPECT_EQ(log[4].name, "small");
  EXPECT_TRUE(log[4].granted);
  EXPECT_EQ(budget->InUse(), 0u);
  EXPECT_EQ(budget->Waiting(), 0u);
}

TEST(Inflight, AWaiterThatGivesUpLetsThoseBehindItIn) {
  asio::io_context io(1);
  auto budget = std::make_shared<InflightBudget>(100);
  std::vector<Outcome> log;
  asio::co_spawn(io, Ask(budget, "holder", 70, 10ms, 1000ms, log), asio::detached);
  asio::co_spawn(io, Ask(budget, "front", 50, 100ms, 0ms, log), asio::detached);
  asio::co_spawn(io, Ask(budget, "behind", 30, 2000ms, 0ms, log), asio::detached);
  io.run_for(3s);
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[1].name, "front");
  EXPECT_FALSE(log[1].granted);
  EXPECT_EQ(log[2].name, "behind");
  EXPECT_TRUE(log[2].granted);
  // In as soon as the front left, not when the holder gave back its room.
  EXPECT_LT(log[2].after, 500ms);
}

TEST(Inflight, ReservationsGrowIntoFreeRoomAndShrinkToWaiters) {
  asio::io_context io(1);
  auto budget = std::make_shared<InflightBudget>(100);
  std::optional<InflightBudget::Reservation> a;
  bool waiterIn = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        a = co_await budget->Acquire(40, InflightBudget::Clock::now() + 1s);
        EXPECT_TRUE(a->TryGrow(90));
        EXPECT_FALSE(a->TryGrow(101));
        EXPECT_EQ(a->Bytes(), 90u);
        EXPECT_EQ(budget->InUse(), 90u);
      },
      asio::detached);
  io.run();
  io.restart();
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto b = co_await budget->Acquire(50, InflightBudget::Clock::now() + 1s);
        waiterIn = b.has_value();
      },
      asio::detached);
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        a->Shrink(30);  // 30 + 50 fit: the waiter gets in
        co_return;
      },
      asio::detached);
  io.run_for(2s);
  EXPECT_TRUE(waiterIn);
  EXPECT_EQ(a->Bytes(), 30u);
  a.reset();
  EXPECT_EQ(budget->InUse(), 0u);
}

// A task destroyed while it waits (the program's end) leaves no place behind and holds nothing.
TEST(Inflight, AWaiterDestroyedWhileWaitingLeavesNoTrace) {
  auto budget = std::make_shared<InflightBudget>(100);
  std::optional<InflightBudget::Reservation> held;
  {
    asio::io_context io(1);
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          held = co_await budget->Acquire(80, InflightBudget::Clock::now() + 1s);
        },
        asio::detached);
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          co_await budget->Acquire(50, InflightBudget::Clock::now() + 60s);
          ADD_FAILURE() << "granted";
        },
        asio::detached);
    io.run_for(100ms);
    EXPECT_EQ(budget->Waiting(), 1u);
  }
  EXPECT_EQ(budget->Waiting(), 0u);
  held.reset();
  EXPECT_EQ(budget->InUse(), 0u);
}

TEST(Inflight, DocumentCost) {
  // The largest document with its decoding fits the least bound --inflight takes (871 MiB).
  EXPECT_EQ(service::DocumentCost(1000), 1000u + 2400u);
  EXPECT_EQ(service::DocumentCost(256u << 20), 912680551u);
  EXPECT_LE(service::DocumentCost(256u << 20), 871ull << 20);
}

}  // namespace
