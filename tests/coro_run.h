// Runs a coroutine on an executor and hands its result (or exception) to a
// future, for tests that drive network code from a plain thread.
#pragma once

#include <future>
#include <memory>
#include <type_traits>

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

namespace tessora::testing {

// co_spawn wants default-constructible results; a promise carries any type.
template <class T, class Executor>
std::future<T> spawnOn(const Executor& ex, asio::awaitable<T> aw) {
  auto promise = std::make_shared<std::promise<T>>();
  auto future = promise->get_future();
  auto body = [](asio::awaitable<T> aw, std::shared_ptr<std::promise<T>> promise) -> asio::awaitable<void> {
    try {
      if constexpr (std::is_void_v<T>) {
        co_await std::move(aw);
        promise->set_value();
      } else {
        promise->set_value(co_await std::move(aw));
      }
    } catch (...) {
      promise->set_exception(std::current_exception());
    }
  };
  asio::co_spawn(ex, body(std::move(aw), promise), asio::detached);
  return future;
}

}  // namespace tessora::testing
