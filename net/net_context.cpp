#include "net/net_context.h"

#include <sched.h>

#include <algorithm>
#include <chrono>

#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

namespace tessora {

unsigned NetContext::threadsForThisProcess() {
  cpu_set_t set;
  CPU_ZERO(&set);
  unsigned cpus = 0;
  if (sched_getaffinity(0, sizeof set, &set) == 0) cpus = unsigned(CPU_COUNT(&set));
  if (cpus == 0) cpus = std::thread::hardware_concurrency();
  return std::clamp(cpus, 2u, maxThreads);
}

NetContext::NetContext(unsigned threads) {
  // Whole pairs: a context of one thread would stall its connections
  // whenever that thread waits in a flush.
  unsigned contexts = std::max(1u, (threads + threadsPerContext - 1) / threadsPerContext);
  for (unsigned i = 0; i < contexts; ++i) {
    ios_.push_back(std::make_unique<Context>(int(threadsPerContext)));
    guards_.push_back(asio::make_work_guard(*ios_.back()));
  }
  for (unsigned i = 0; i < contexts * threadsPerContext; ++i)
    threads_.emplace_back([io = ios_[i / threadsPerContext].get()] { io->run(); });
}

NetContext::~NetContext() {
  stop();
  for (auto& io : ios_) io->dropHandlers();
}

void NetContext::stop() {
  for (auto& g : guards_) g.reset();
  for (auto& io : ios_) io->stop();
  for (auto& t : threads_)
    if (t.joinable()) t.join();
  threads_.clear();
}

asio::awaitable<void> acceptEach(std::shared_ptr<asio::ip::tcp::acceptor> acceptor, NetContext& net,
                                 std::function<bool(asio::ip::tcp::socket)> take) {
  constexpr auto tupled = asio::experimental::as_tuple(asio::use_awaitable);
  auto pause = std::chrono::milliseconds(0);
  asio::steady_timer backOff(acceptor->get_executor());
  for (;;) {
    auto [ec, socket] = co_await acceptor->async_accept(net.strand(), tupled);
    if (ec) {
      if (!acceptor->is_open()) co_return;
      // Failures in a row wait 10, 20, 40 and so on up to 640, then 1000 ms; one success starts
      // over.
      pause = std::min(std::max(pause * 2, std::chrono::milliseconds(10)), std::chrono::milliseconds(1000));
      backOff.expires_after(pause);
      co_await backOff.async_wait(tupled);
      continue;
    }
    pause = std::chrono::milliseconds(0);
    if (!take(std::move(socket))) co_return;
  }
}

}  // namespace tessora
