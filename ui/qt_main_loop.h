// The main loop on the Qt event loop: the window process's main thread owns
// every observable object, and network threads hand work to it here.
#pragma once

#include <QObject>

#include <mutex>

#include "net/main_loop.h"

namespace tessora {

// Owns the queue's context object; one per window process, made first.
class QtMainLoop : public MainLoop {
 public:
  // Runs its work on the thread that makes it (the GUI thread).
  QtMainLoop();
  // Work still queued is dropped here: destroy the loop before the network
  // context whose coroutines that work may hold.
  ~QtMainLoop() override;

  // Safe from any thread, also while or after the loop is destroyed: work
  // posted from then on is dropped.
  void post(std::function<void()> fn) override;
  void postAfter(std::chrono::milliseconds delay, std::function<void()> fn) override;
  // Main thread only, like every other use of a repeating task.
  std::unique_ptr<RepeatingTask> every(std::chrono::milliseconds interval, std::function<void()> fn) override;

 private:
  std::mutex mutex_;
  bool closed_ = false;  // set first thing in the destructor, under mutex_
  QObject* context_;
};

}  // namespace tessora
