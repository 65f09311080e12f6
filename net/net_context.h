// The network context: a few io_contexts, each run by two background threads.
// Every connection is a coroutine on its own strand, on the next context in
// turn; work for observable objects hops to the main loop with onMain.
#pragma once

#include <atomic>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <type_traits>
#include <variant>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>

#include "net/main_loop.h"

namespace tessora {

// Owns the io_contexts and their threads; any thread may use it, `stop` is
// for its owner. One context for every thread wakes an idle thread for
// nearly every handler: with a thread per core, small files then spend more
// on those wake-ups than on their bytes. Two threads per context keep a
// connection going while the other thread waits in a flush.
class NetContext {
 public:
  // The one rule for how many network threads a process runs: one per CPU
  // this process may run on (its affinity, not the machine), at least two,
  // so that one big send's connections seal and write on every core; at
  // most as many as one send's connections, past which more only cost.
  static unsigned threadsForThisProcess();
  static constexpr unsigned maxThreads = 16;

  // `threads` rounded up to whole pairs.
  explicit NetContext(unsigned threads = threadsForThisProcess());
  ~NetContext();
  NetContext(const NetContext&) = delete;
  NetContext& operator=(const NetContext&) = delete;

  static constexpr unsigned threadsPerContext = 2;

  // The next context in turn.
  asio::io_context& io() { return *ios_[next_.fetch_add(1, std::memory_order_relaxed) % ios_.size()]; }
  unsigned threads() const { return unsigned(threads_.size()); }
  // A fresh strand, on the next context: one per connection.
  asio::strand<asio::io_context::executor_type> strand() { return asio::make_strand(io()); }
  // Stops the threads; pending work is abandoned.
  void stop();

 private:
  // An io_context whose services its owner may shut down early: a handler
  // abandoned on one context may hold a strand of another, so every context
  // drops its handlers before any is destroyed.
  struct Context : asio::io_context {
    using asio::io_context::io_context;
    void dropHandlers() { shutdown(); }
  };
  std::vector<std::unique_ptr<Context>> ios_;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards_;
  std::atomic<unsigned> next_{0};
  std::vector<std::thread> threads_;
};

// Accepts connections until the acceptor closes or `take` says stop; each
// socket comes on a strand of its own. A failed accept (descriptors
// exhausted) backs off instead of spinning.
asio::awaitable<void> acceptEach(std::shared_ptr<asio::ip::tcp::acceptor> acceptor, NetContext& net,
                                 std::function<bool(asio::ip::tcp::socket)> take);

namespace detail {
template <class R>
struct MainResult {
  using type = R;
};
template <>
struct MainResult<void> {
  using type = std::monostate;
};
}  // namespace detail

// Runs fn on the main loop and resumes the calling coroutine, on its own
// executor, with fn's result (or its exception).
template <class F>
asio::awaitable<std::invoke_result_t<F>> onMain(MainLoop& loop, F fn) {
  using R = std::invoke_result_t<F>;
  using Value = typename detail::MainResult<R>::type;
  auto initiate = [&loop, fn = std::move(fn)](auto handler) mutable {
    auto ex = asio::get_associated_executor(handler);
    auto state = std::make_shared<std::pair<decltype(handler), F>>(std::move(handler), std::move(fn));
    loop.post([state, ex]() mutable {
      std::exception_ptr error;
      Value value{};
      try {
        if constexpr (std::is_void_v<R>) {
          state->second();
        } else {
          value = state->second();
        }
      } catch (...) {
        error = std::current_exception();
      }
      asio::post(ex, [state, error, value = std::move(value)]() mutable { state->first(error, std::move(value)); });
    });
  };
  if constexpr (std::is_void_v<R>) {
    co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(std::exception_ptr, Value)>(
        std::move(initiate), asio::use_awaitable);
  } else {
    co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(std::exception_ptr, Value)>(
        std::move(initiate), asio::use_awaitable);
  }
}

}  // namespace tessora
