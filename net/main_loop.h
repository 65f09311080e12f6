// The main loop owns every observable object. This is its one small interface;
// the headless run and the tests drive it with an asio::io_context on the
// calling thread, the desktop front end implements it on its own event loop.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>

namespace tessora {

// A repeating task; it stops when cancelled or destroyed.
class RepeatingTask {
 public:
  virtual ~RepeatingTask() = default;
  virtual void cancel() = 0;
};

class MainLoop {
 public:
  virtual ~MainLoop() = default;
  virtual void post(std::function<void()> fn) = 0;
  virtual void postAfter(std::chrono::milliseconds delay, std::function<void()> fn) = 0;
  virtual std::unique_ptr<RepeatingTask> every(std::chrono::milliseconds interval, std::function<void()> fn) = 0;
  // The loop's thread is the one that made it (and, for an io_context, any
  // thread running it); observable objects are touched there only.
  virtual bool onLoopThread() const { return std::this_thread::get_id() == maker_; }

 private:
  std::thread::id maker_ = std::this_thread::get_id();
};

// Checked builds stop at once where an object that belongs to the main loop
// is touched from another thread; others check nothing.
#ifdef TESSORA_THREAD_CHECKS
void assertOnMain(const MainLoop& loop);
#else
inline void assertOnMain(const MainLoop&) {}
#endif

// Lets threads that may outlive the loop's owner post to it: once closed
// (by the owner, before the loop goes), posts are dropped.
class LoopGate {
 public:
  explicit LoopGate(MainLoop& loop) : loop_(&loop) {}
  void post(std::function<void()> fn) {
    std::lock_guard<std::mutex> g(mutex_);
    if (loop_) loop_->post(std::move(fn));
  }
  void close() {
    std::lock_guard<std::mutex> g(mutex_);
    loop_ = nullptr;
  }

 private:
  std::mutex mutex_;
  MainLoop* loop_;
};

// MainLoop on an io_context that the owner runs on its main thread.
class AsioMainLoop : public MainLoop {
 public:
  explicit AsioMainLoop(asio::io_context& io) : io_(io) {}

  void post(std::function<void()> fn) override;
  void postAfter(std::chrono::milliseconds delay, std::function<void()> fn) override;
  std::unique_ptr<RepeatingTask> every(std::chrono::milliseconds interval, std::function<void()> fn) override;
  bool onLoopThread() const override;

  asio::io_context& context() { return io_; }

 private:
  asio::io_context& io_;
};

}  // namespace tessora
