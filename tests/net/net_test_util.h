// Loopback helpers for the network tests: a context with threads, blocking
// runs of coroutines, and connected socket pairs.
#pragma once

#include <chrono>
#include <future>
#include <utility>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/use_future.hpp>

#include "net/connection.h"
#include "net/net_context.h"
#include "net/secure_pipe.h"
#include "coro_run.h"

namespace tessora::testing {

class Loopback {
 public:
  Loopback() : strand_(net_.strand()), acceptor_(NetFactory::listen(strand_, 0)) {}
  // Threads stop before any socket goes, so no coroutine outlives what it uses.
  ~Loopback() { net_.stop(); }

  NetContext& net() { return net_; }
  uint16_t port() const { return acceptor_.local_endpoint().port(); }

  template <class T>
  std::future<T> spawn(asio::awaitable<T> aw) {
    return spawnOn(strand_, std::move(aw));
  }

  template <class T>
  T run(asio::awaitable<T> aw) {
    return spawn(std::move(aw)).get();
  }

  // A connected pair: first is the accepted side, second the connecting side.
  std::pair<tcp::socket, tcp::socket> pair() {
    auto accepted = spawn(acceptor_.async_accept(asio::use_awaitable));
    auto connected = run(NetFactory::connect("127.0.0.1", port()));
    return {accepted.get(), std::move(connected)};
  }

  tcp::acceptor& acceptor() { return acceptor_; }
  // Runs fn on the strand every spawned coroutine shares.
  template <class F>
  void post(F fn) {
    asio::post(strand_, std::move(fn));
  }
  // Stops the threads; call before destroying sockets that outlive this object's members.
  void stop() { net_.stop(); }

 private:
  NetContext net_{2};
  asio::strand<asio::io_context::executor_type> strand_;
  tcp::acceptor acceptor_;
};

// Both ends of one handshake on loopback: the accepting side's session first.
inline std::pair<SecureSession, SecureSession> handshakePair(Loopback& lo) {
  auto [a, c] = lo.pair();
  auto server = lo.spawn(SecurePipe::handshake(a, true));
  auto client = lo.run(SecurePipe::handshake(c, false));
  return {server.get(), std::move(client)};
}

template <class E, class F>
std::string errorText(F&& f) {
  try {
    f();
  } catch (const E& e) {
    return e.what();
  }
  return "(no error)";
}

}  // namespace tessora::testing
