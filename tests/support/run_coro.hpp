// A small thread pool that runs coroutines for tests of asynchronous code, the way the service
// runs them: several threads on one io_context.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

namespace testsupport {

class CoroRunner {
 public:
  explicit CoroRunner(unsigned threads = 2) : work_(boost::asio::make_work_guard(io_)) {
    for (unsigned i = 0; i < threads; ++i) pool_.emplace_back([this] { io_.run(); });
  }
  ~CoroRunner() {
    work_.reset();
    io_.stop();
    for (auto& t : pool_) t.join();
  }
  CoroRunner(const CoroRunner&) = delete;
  CoroRunner& operator=(const CoroRunner&) = delete;

  boost::asio::io_context::executor_type executor() { return io_.get_executor(); }

  // Runs the coroutine to its end; throws when it takes longer than the limit.
  template <class T>
  T Run(boost::asio::awaitable<T> coro, std::chrono::seconds limit = std::chrono::seconds(60)) {
    auto future = boost::asio::co_spawn(io_, std::move(coro), boost::asio::use_future);
    if (future.wait_for(limit) != std::future_status::ready) {
      throw std::runtime_error("coroutine did not finish in time");
    }
    return future.get();
  }

 private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::vector<std::thread> pool_;
};

}  // namespace testsupport
