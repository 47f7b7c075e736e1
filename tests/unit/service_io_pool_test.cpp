// The service's threads: one I/O context each. Tasks on one context hold objects of another
// (a VM task's NetBox connection, a queued claim's channel), so ending the pool must not destroy
// one context while tasks of another still hold its objects; and the NetBox client is shared by
// requests from every context. The pool has a thread for each CPU the service may run on.
#include <gtest/gtest.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "cmd/tarvex/io_pool.hpp"
#include "cmd/tarvex/server.hpp"
#include "netbox/client.hpp"
#include "support/netbox_standin.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Channel = asio::experimental::concurrent_channel<void(boost::system::error_code, bool)>;

// Tells, when destroyed, that the coroutine frame holding it is gone.
struct Gone {
  std::atomic<int>* count;
  ~Gone() { count->fetch_add(1); }
};

// Holds `held` (an object of some context) while waiting for `wait` forever.
template <class Held, class Wait>
asio::awaitable<void> HoldAndWait([[maybe_unused]] std::shared_ptr<Held> held,
                                  std::shared_ptr<Wait> wait, std::atomic<int>* waiting,
                                  std::atomic<int>* gone) {
  Gone g{gone};
  waiting->fetch_add(1);
  if constexpr (std::is_same_v<Wait, Channel>) {
    co_await wait->async_receive(asio::as_tuple(asio::use_awaitable));
  } else {
    co_await wait->async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

bool WaitFor(const std::atomic<int>& n, int want) {
  for (int i = 0; i < 500 && n.load() < want; ++i) std::this_thread::sleep_for(10ms);
  return n.load() >= want;
}

TEST(IoPool, TasksHoldingObjectsOfOtherContextsEndWithThePool) {
  std::atomic<int> waiting{0}, gone{0};
  {
    service::IoPool pool(3);
    pool.Run();
    std::vector<asio::io_context*> ctx;
    for (std::size_t i = 0; i < pool.Size(); ++i) ctx.push_back(&pool.At(i));
    // Every pair of contexts, both ways: a task on one holds a timer and a channel of the other
    // and waits on its own context, and one waits on the other's channel.
    int tasks = 0;
    for (auto* a : ctx) {
      for (auto* b : ctx) {
        if (a == b) continue;
        auto foreignTimer = std::make_shared<asio::steady_timer>(*b);
        auto ownTimer = std::make_shared<asio::steady_timer>(*a, 1h);
        asio::co_spawn(*a, HoldAndWait(foreignTimer, ownTimer, &waiting, &gone), asio::detached);
        auto foreignChannel = std::make_shared<Channel>(*b, 1);
        auto ownChannel = std::make_shared<Channel>(*a, 1);
        asio::co_spawn(*a, HoldAndWait(foreignChannel, ownChannel, &waiting, &gone),
                       asio::detached);
        auto waitedOn = std::make_shared<Channel>(*b, 1);
        asio::co_spawn(*a, HoldAndWait(ownTimer, waitedOn, &waiting, &gone), asio::detached);
        tasks += 3;
      }
    }
    ASSERT_TRUE(WaitFor(waiting, tasks));
    EXPECT_EQ(gone.load(), 0);
  }
  // Every task was destroyed with the pool, each while the contexts it touched still existed
  // (the sanitizer runs catch a use after free here).
  EXPECT_EQ(gone.load(), 6 * 3);
}

// Raises its flag when the context it belongs to is destroyed.
struct ContextEnd : asio::execution_context::service {
  static inline asio::execution_context::id id;
  explicit ContextEnd(asio::execution_context& c) : service(c) {}
  ~ContextEnd() override { *ended = true; }
  void shutdown() override {}
  std::shared_ptr<std::atomic<bool>> ended = std::make_shared<std::atomic<bool>>(false);
};

// Tells, when its frame is destroyed, whether a context it may touch was already gone.
struct Witness {
  std::shared_ptr<std::atomic<bool>> contextEnded;
  std::atomic<int>* gone;
  std::atomic<bool>* lateEnd;
  ~Witness() {
    if (contextEnded->load()) lateEnd->store(true);
    gone->fetch_add(1);
  }
};

asio::awaitable<void> WaitForever(std::atomic<int>* waiting) {
  asio::steady_timer timer(co_await asio::this_coro::executor, 1h);
  waiting->fetch_add(1);
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

// Waits for a task of another context, as a request waits for its exchange on a connection's
// strand, while it may touch a third context (the NetBox client's) when it ends.
asio::awaitable<void> AwaitOtherContext(asio::io_context& other,
                                        std::shared_ptr<std::atomic<bool>> contextEnded,
                                        std::atomic<int>* gone, std::atomic<bool>* lateEnd,
                                        std::atomic<int>* waiting) {
  [[maybe_unused]] Witness w{std::move(contextEnded), gone, lateEnd};
  co_await asio::co_spawn(other, WaitForever(waiting), asio::use_awaitable);
}

// Destroying the awaited task hands the unwinding of the waiting one to its own context, which
// the pool has by then shut down: drained, it ends before any context is destroyed.
TEST(IoPool, ATaskWaitingOnAnotherContextEndsBeforeAnyContextGoes) {
  std::atomic<int> waiting{0}, gone{0};
  std::atomic<bool> lateEnd{false};
  {
    service::IoPool pool(3);
    auto ended = asio::use_service<ContextEnd>(pool.Main()).ended;
    pool.Run();
    // From each later context to each other later one, both ways.
    int tasks = 0;
    for (std::size_t a = 1; a < pool.Size(); ++a) {
      for (std::size_t b = 1; b < pool.Size(); ++b) {
        if (a == b) continue;
        asio::co_spawn(pool.At(a), AwaitOtherContext(pool.At(b), ended, &gone, &lateEnd, &waiting),
                       asio::detached);
        ++tasks;
      }
    }
    ASSERT_TRUE(WaitFor(waiting, tasks));
    pool.Stop();
    pool.Drain([&] { return gone.load() == tasks; });
    EXPECT_EQ(gone.load(), tasks);
  }
  EXPECT_FALSE(lateEnd.load());
}

asio::awaitable<void> Search(std::shared_ptr<netbox::Client> client, std::atomic<int>* ok,
                             std::atomic<int>* done) {
  auto reply = co_await client->Get("virtualization/virtual-machines/?name__ic=web");
  if (reply && reply->status == 200) ok->fetch_add(1);
  done->fetch_add(1);
}

TEST(IoPool, OneNetBoxClientServesRequestsFromEveryContext) {
  netbox_standin::Server nb(netbox_standin::Options{});
  nb.AddVm({.name = "web01"});
  netbox::ClientSettings settings;
  settings.baseUrl = "http://127.0.0.1:" + std::to_string(nb.Port()) + "/api";
  settings.token = std::string(netbox_standin::kDefaultToken);
  settings.maxConnections = 4;
  settings.requestTimeout = 20s;
  service::IoPool pool(2);
  // Made on the first context, as the service makes it; requests come from both.
  auto made = netbox::Client::New(pool.Main().get_executor(), settings);
  ASSERT_TRUE(made) << made.error().message();
  auto client = *made;
  pool.Run();

  constexpr int kPerContext = 25;
  std::atomic<int> ok{0}, done{0};
  for (std::size_t c = 0; c < pool.Size(); ++c) {
    auto& context = pool.At(c);
    for (int i = 0; i < kPerContext; ++i) {
      asio::co_spawn(context, Search(client, &ok, &done), asio::detached);
    }
  }
  ASSERT_TRUE(WaitFor(done, 2 * kPerContext));
  pool.Stop();
  EXPECT_EQ(ok.load(), 2 * kPerContext);
  // The pool's bound holds across contexts, and idle connections are reused by either.
  EXPECT_LE(client->ConnectionsOpened(), settings.maxConnections);
  EXPECT_LE(nb.Connections(), settings.maxConnections);
}

// Confined to some of the machine's CPUs (a cpuset, taskset, the unit's CPUAffinity=), the
// service runs a thread per CPU it may use, within its bounds, not one per CPU of the machine.
TEST(IoPool, WorkerThreadsFollowTheCpusTheProcessMayUse) {
  cpu_set_t original;
  ASSERT_EQ(sched_getaffinity(0, sizeof original, &original), 0);
  std::vector<int> cpus;
  for (int c = 0; c < CPU_SETSIZE; ++c) {
    if (CPU_ISSET(c, &original)) cpus.push_back(c);
  }
  struct Case {
    std::size_t allowed;
    unsigned threads;
  };
  for (const Case& c : {Case{1, 2}, Case{2, 2}, Case{3, 3}, Case{5, 5}, Case{12, 8}}) {
    if (c.allowed > cpus.size()) continue;
    cpu_set_t confined;
    CPU_ZERO(&confined);
    for (std::size_t i = 0; i < c.allowed; ++i) CPU_SET(cpus[i], &confined);
    ASSERT_EQ(sched_setaffinity(0, sizeof confined, &confined), 0);
    EXPECT_EQ(service::WorkerThreads(), c.threads) << c.allowed << " CPUs allowed";
  }
  ASSERT_EQ(sched_setaffinity(0, sizeof original, &original), 0);
  EXPECT_EQ(service::WorkerThreads(), std::clamp<unsigned>(cpus.size(), 2, 8));
}

}  // namespace
