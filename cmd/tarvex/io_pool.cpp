/*
 * Contexts exist from construction, so tasks can be queued before Run gives each one a thread; the
 * destructor destroys leftover tasks only once Stop has joined those threads.
 */
#include "cmd/tarvex/io_pool.hpp"

#include <algorithm>

namespace service {

IoPool::IoPool(unsigned threads) {
  for (unsigned i = 0; i < std::max(threads, 1u); ++i) {
    contexts_.push_back(std::make_unique<Context>());
  }
}

IoPool::~IoPool() {
  Stop();
  for (auto& c : contexts_) c->shutdown();
}

void IoPool::Drain(const std::function<bool()>& settled) {
  for (int round = 0; round < kDrainRounds && !settled(); ++round) {
    for (auto& c : contexts_) c->shutdown();
  }
}

void IoPool::Run() {
  for (auto& c : contexts_) {
    work_.push_back(boost::asio::make_work_guard(*c));
    threads_.emplace_back([&context = *c] { context.run(); });
  }
}

void IoPool::Stop() {
  work_.clear();
  for (auto& c : contexts_) c->stop();
  for (auto& t : threads_) t.join();
  // Cleared so that a second Stop, such as the destructor's after an explicit one, joins no thread
  // twice.
  threads_.clear();
}

}  // namespace service
