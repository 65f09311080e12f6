#include "ui/qt_main_loop.h"

#include <QPointer>
#include <QTimer>

namespace tessora {

namespace {

class QtRepeatingTask : public RepeatingTask {
 public:
  QtRepeatingTask(QObject* context, std::chrono::milliseconds interval, std::function<void()> fn)
      : timer_(new QTimer(context)) {
    timer_->setInterval(interval);
    QObject::connect(timer_, &QTimer::timeout, timer_, std::move(fn));
    timer_->start();
  }
  ~QtRepeatingTask() override { cancel(); }
  // The task may be cancelled or destroyed from inside its own tick: the
  // timer goes once control is back in the event loop.
  void cancel() override {
    if (!timer_) return;
    timer_->stop();
    timer_->disconnect();
    timer_->deleteLater();
    timer_.clear();
  }

 private:
  QPointer<QTimer> timer_;
};

}  // namespace

QtMainLoop::QtMainLoop() : context_(new QObject) {}

QtMainLoop::~QtMainLoop() {
  {
    // A network thread may be posting right now: it finishes first, and
    // none reaches the context object once it is gone.
    std::lock_guard<std::mutex> g(mutex_);
    closed_ = true;
  }
  delete context_;
}

void QtMainLoop::post(std::function<void()> fn) {
  std::lock_guard<std::mutex> g(mutex_);
  if (closed_) return;
  QMetaObject::invokeMethod(context_, std::move(fn), Qt::QueuedConnection);
}

void QtMainLoop::postAfter(std::chrono::milliseconds delay, std::function<void()> fn) {
  // The timer is made on the main thread, whichever thread asks.
  QObject* context = context_;
  post([context, delay, fn = std::move(fn)]() mutable { QTimer::singleShot(delay, context, std::move(fn)); });
}

std::unique_ptr<RepeatingTask> QtMainLoop::every(std::chrono::milliseconds interval, std::function<void()> fn) {
  return std::make_unique<QtRepeatingTask>(context_, interval, std::move(fn));
}

}  // namespace tessora
