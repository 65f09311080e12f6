/*
 * A fixed set of threads takes work from one queue in State under its mutex and runs it unlocked.
 * The pool and its threads share the state, so a detached thread can still lock it after the pool
 * is destroyed. Destruction closes the gate first, then drops the queue, then joins or detaches.
 */
#include "net/blocking_pool.h"

#include <condition_variable>
#include <deque>
#include <mutex>

namespace tessora {

struct BlockingPool::State {
  std::mutex mutex;
  std::condition_variable wake;
  std::condition_variable quiet;
  std::deque<std::function<void()>> queue;
  bool stopping = false;
  size_t running = 0;  // threads that have not returned yet
};

BlockingPool::BlockingPool(MainLoop& loop, size_t threads, std::chrono::milliseconds grace)
    : gate_(std::make_shared<LoopGate>(loop)), state_(std::make_shared<State>()), grace_(grace) {
  // Counted before the threads start, since each one takes itself off again on leaving.
  state_->running = threads;
  for (size_t i = 0; i < threads; ++i)
    threads_.emplace_back([state = state_] {
      std::unique_lock lock(state->mutex);
      for (;;) {
        state->wake.wait(lock, [&] { return state->stopping || !state->queue.empty(); });
        if (state->stopping) break;
        auto work = std::move(state->queue.front());
        state->queue.pop_front();
        lock.unlock();
        work();
        work = nullptr;  // what it captured goes on this thread, before the pool may be gone
        lock.lock();
      }
      --state->running;
      state->quiet.notify_all();
    });
}

BlockingPool::~BlockingPool() {
  close();
  std::deque<std::function<void()>> dropped;
  std::unique_lock lock(state_->mutex);
  state_->stopping = true;
  dropped.swap(state_->queue);
  state_->wake.notify_all();
  lock.unlock();
  // What the dropped work holds goes outside the lock.
  dropped.clear();
  lock.lock();
  // Waits for the count because join has no time limit. If even one thread is still running after
  // the grace, all of them are detached.
  bool allDone = state_->quiet.wait_for(lock, grace_, [&] { return state_->running == 0; });
  lock.unlock();
  for (auto& t : threads_) allDone ? t.join() : t.detach();
}

void BlockingPool::post(std::function<void()> work) {
  {
    std::lock_guard lock(state_->mutex);
    if (state_->stopping) return;
    state_->queue.push_back(std::move(work));
  }
  state_->wake.notify_one();
}

}  // namespace tessora
