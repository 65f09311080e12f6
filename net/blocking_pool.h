// A few threads for work that blocks (router and relay requests, packing
// archives for phones, asking the system for the Wi-Fi name). Results come
// back only through the main loop, and only while the pool is open: the
// owner closes it before the objects that results would touch go away.
//
// Contract for work: it bounds its own time, reports its own failures (an
// exception leaving it ends the process) and captures only what it owns
// (values, shared or weak pointers). When the pool goes, queued work is
// dropped and work under way gets a short grace; a piece still running
// after that finishes on its own, so the process never waits for a router
// or a relay that does not answer.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "net/main_loop.h"

namespace tessora {

class BlockingPool {
 public:
  explicit BlockingPool(MainLoop& loop, size_t threads = 4,
                        std::chrono::milliseconds grace = std::chrono::milliseconds(2000));
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // `work` on a pool thread; nothing comes back.
  void post(std::function<void()> work);

  // `work` on a pool thread, then `done(result)` on the main loop.
  template <class Work, class Done>
  void run(Work work, Done done) {
    using R = std::invoke_result_t<Work>;
    post([gate = gate_, work = std::move(work), done = std::move(done)]() mutable {
      if constexpr (std::is_void_v<R>) {
        work();
        gate->post(std::move(done));
      } else {
        auto result = std::make_shared<R>(work());
        gate->post([done = std::move(done), result]() mutable { done(std::move(*result)); });
      }
    });
  }

  // Results from now on are dropped.
  void close() { gate_->close(); }

 private:
  struct State;
  std::shared_ptr<LoopGate> gate_;
  std::shared_ptr<State> state_;
  std::vector<std::thread> threads_;
  std::chrono::milliseconds grace_;
};

}  // namespace tessora
