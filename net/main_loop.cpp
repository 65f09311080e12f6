/*
 * Runs callbacks on an asio io_context: at once, once after a delay, or again and again. A
 * repeating task is a shared timer object whose pending wait refers to it only weakly, while the
 * caller gets a handle that cancels it on destruction.
 */
#include "net/main_loop.h"

#include <cstdio>
#include <cstdlib>

#include <asio/post.hpp>

namespace tessora {

#ifdef TESSORA_THREAD_CHECKS
void assertOnMain(const MainLoop& loop) {
  if (loop.onLoopThread()) return;
  std::fputs("main-loop object used from another thread\n", stderr);
  std::abort();
}
#endif

namespace {

class AsioRepeatingTask : public RepeatingTask, public std::enable_shared_from_this<AsioRepeatingTask> {
 public:
  AsioRepeatingTask(asio::io_context& io, std::chrono::milliseconds interval, std::function<void()> fn)
      : timer_(io), interval_(interval), fn_(std::move(fn)) {}

  void start() { arm(); }
  void cancel() override {
    cancelled_ = true;
    timer_.cancel();
  }

 private:
  void arm() {
    timer_.expires_after(interval_);
    // The weak reference lets the task die while a wait is pending; the handler then finds nothing
    // to lock.
    timer_.async_wait([weak = weak_from_this()](const asio::error_code& ec) {
      auto self = weak.lock();
      // An expired wait may already be queued without an error when cancel() is called, so the
      // flag is checked as well.
      if (!self || ec || self->cancelled_) return;
      self->fn_();
      // fn_ may itself cancel the task, and arming then would revive it. Since the next wait
      // starts only after fn_ returns, runs never overlap and the period is the interval plus
      // fn_'s own time.
      if (!self->cancelled_) self->arm();
    });
  }

  asio::steady_timer timer_;
  std::chrono::milliseconds interval_;
  std::function<void()> fn_;
  bool cancelled_ = false;
};

// Owns the shared task; destroying the handle stops it.
class TaskHandle : public RepeatingTask {
 public:
  explicit TaskHandle(std::shared_ptr<AsioRepeatingTask> t) : task_(std::move(t)) {}
  ~TaskHandle() override { task_->cancel(); }
  void cancel() override { task_->cancel(); }

 private:
  std::shared_ptr<AsioRepeatingTask> task_;
};

}  // namespace

void AsioMainLoop::post(std::function<void()> fn) { asio::post(io_, std::move(fn)); }

bool AsioMainLoop::onLoopThread() const {
  return io_.get_executor().running_in_this_thread() || MainLoop::onLoopThread();
}

void AsioMainLoop::postAfter(std::chrono::milliseconds delay, std::function<void()> fn) {
  auto timer = std::make_shared<asio::steady_timer>(io_, delay);
  // The handler holds the timer, since destroying it would cancel the wait.
  timer->async_wait([timer, fn = std::move(fn)](const asio::error_code& ec) {
    if (!ec) fn();
  });
}

std::unique_ptr<RepeatingTask> AsioMainLoop::every(std::chrono::milliseconds interval, std::function<void()> fn) {
  auto task = std::make_shared<AsioRepeatingTask>(io_, interval, std::move(fn));
  task->start();
  return std::make_unique<TaskHandle>(std::move(task));
}

}  // namespace tessora
