#include "net/main_loop.h"

#include <gtest/gtest.h>

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <future>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "core/errors.h"
#include "net/blocking_pool.h"
#include "net/net_context.h"

namespace tessora {
namespace {

TEST(MainLoop, PostDelayAndRepeat) {
  asio::io_context io;
  AsioMainLoop loop(io);
  std::vector<std::string> log;
  // Queued first but due last, so the log shows that the delay decides and not the order of the
  // calls.
  loop.postAfter(std::chrono::milliseconds(30), [&] { log.push_back("later"); });
  loop.post([&] { log.push_back("now"); });
  int ticks = 0;
  std::unique_ptr<RepeatingTask> task;
  task = loop.every(std::chrono::milliseconds(5), [&] {
    // The third tick destroys the task from inside its own callback. io.run() returns only when no
    // timer is left, so a task that went on would hang the test.
    if (++ticks == 3) task.reset();
  });
  io.run();
  EXPECT_EQ(log, (std::vector<std::string>{"now", "later"}));
  EXPECT_EQ(ticks, 3);
}

TEST(MainLoop, OnMainRunsOnTheMainThreadAndReturnsToTheNetwork) {
  asio::io_context io;
  // Without the guard, io.run() could find nothing to do and return before the coroutine on the
  // network threads has posted its first call.
  auto guard = asio::make_work_guard(io);
  AsioMainLoop loop(io);
  NetContext net(2);
  auto mainId = std::this_thread::get_id();
  std::thread::id ranOn, resumedOn;
  int result = 0;
  std::string error;
  asio::co_spawn(
      net.strand(),
      [&]() -> asio::awaitable<void> {
        result = co_await onMain(loop, [&] {
          ranOn = std::this_thread::get_id();
          return 41 + 1;
        });
        resumedOn = std::this_thread::get_id();
        try {
          // What the function throws on the main thread is rethrown at the co_await, on the
          // coroutine's side.
          co_await onMain(loop, [] { throw AppError("主线程出错"); });
        } catch (const AppError& e) {
          error = e.what();
        }
        // Dropping the guard comes last, since it lets io.run() return.
        co_await onMain(loop, [&] { guard.reset(); });
      },
      asio::detached);
  io.run();
  net.stop();
  EXPECT_EQ(result, 42);
  EXPECT_EQ(ranOn, mainId);
  EXPECT_NE(resumedOn, mainId);
  EXPECT_EQ(error, "主线程出错");
}

TEST(BlockingPool, ResultsComeBackOnTheMainThreadOnlyWhileOpen) {
  asio::io_context io;
  auto guard = asio::make_work_guard(io);
  AsioMainLoop loop(io);
  BlockingPool pool(loop, 2);
  auto mainId = std::this_thread::get_id();
  std::thread::id workedOn, doneOn;
  int result = 0;
  pool.run(
      [&] {
        workedOn = std::this_thread::get_id();
        return 42;
      },
      [&](int r) {
        doneOn = std::this_thread::get_id();
        result = r;
        // The guard keeps io.run() going, so the result callback has to end it.
        io.stop();
      });
  io.run();
  EXPECT_EQ(result, 42);
  EXPECT_NE(workedOn, mainId);
  EXPECT_EQ(doneOn, mainId);

  // Closed: the work runs, its result is dropped.
  io.restart();
  std::promise<void> ran;
  bool heard = false;
  pool.close();
  pool.run([&] { ran.set_value(); }, [&] { heard = true; });
  ran.get_future().wait();
  io.poll();
  EXPECT_FALSE(heard);
}

TEST(BlockingPool, GoingAwayNeverWaitsForStuckWork) {
  asio::io_context io;
  AsioMainLoop loop(io);
  // The stuck job can outlast the pool, so the jobs share ownership of what they use and hold no
  // references to locals.
  auto release = std::make_shared<std::promise<void>>();
  auto started = std::make_shared<std::promise<void>>();
  auto queuedRan = std::make_shared<std::atomic<bool>>(false);
  {
    BlockingPool pool(loop, 1, std::chrono::milliseconds(50));
    // A router that never answers holds the only thread.
    pool.post([release, started, wait = release->get_future().share()] {
      started->set_value();
      wait.wait();
    });
    pool.post([queuedRan] { *queuedRan = true; });
    // The first job must have begun before the pool goes away, or it would be merely queued and
    // the only thread would not be stuck.
    started->get_future().wait();
  }  // returns after the grace, with the work still stuck
  release->set_value();
  EXPECT_FALSE(*queuedRan);  // queued work is dropped, not run later
}

// The calling thread runs on the first `count` CPUs it may use now.
cpu_set_t firstCpus(const cpu_set_t& allowed, int count) {
  cpu_set_t some;
  CPU_ZERO(&some);
  for (int cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < count; ++cpu)
    if (CPU_ISSET(cpu, &allowed)) {
      CPU_SET(cpu, &some);
      ++taken;
    }
  return some;
}

TEST(NetContextTest, ThreadsFollowTheCpusThisProcessMayUse) {
  cpu_set_t allowed;
  ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
  // The test thread gets back what it may use, however the test ends.
  struct Restore {
    cpu_set_t& set;
    ~Restore() { sched_setaffinity(0, sizeof set, &set); }
  } restore{allowed};
  int cpus = CPU_COUNT(&allowed);
  if (cpus < 3) GTEST_SKIP() << "two CPUs cannot tell one per CPU from always two";
  for (int count : {1, 3, cpus}) {
    auto some = firstCpus(allowed, count);
    ASSERT_EQ(sched_setaffinity(0, sizeof some, &some), 0);
    unsigned expected = unsigned(std::clamp(count, 2, int(NetContext::maxThreads)));
    EXPECT_EQ(NetContext::threadsForThisProcess(), expected) << count << " CPUs";

    // That many threads, in whole pairs, run at once: each task waits until all have started.
    NetContext net;
    expected = (expected + NetContext::threadsPerContext - 1) / NetContext::threadsPerContext * NetContext::threadsPerContext;
    EXPECT_EQ(net.threads(), expected) << count << " CPUs";
    std::mutex m;
    std::condition_variable cv;
    unsigned started = 0;
    std::atomic<unsigned> met{0};
    for (unsigned i = 0; i < expected; ++i)
      asio::post(net.io(), [&] {
        std::unique_lock g(m);
        ++started;
        cv.notify_all();
        if (cv.wait_for(g, std::chrono::seconds(10), [&] { return started == expected; })) ++met;
        cv.notify_all();
      });
    {
      std::unique_lock g(m);
      cv.wait_for(g, std::chrono::seconds(20), [&] { return met == expected; });
    }
    EXPECT_EQ(met.load(), expected) << count << " CPUs";
    net.stop();
  }
}

}  // namespace
}  // namespace tessora
