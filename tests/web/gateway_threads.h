// The threads a gateway runs on in a test: the main loop on a thread of its
// own, and the network context. `stopThreads` ends both once the gateway is gone.
#pragma once

#include <thread>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include "net/main_loop.h"
#include "net/net_context.h"

namespace tessora::testing {

struct GatewayThreads {
  asio::io_context mainIo;
  asio::executor_work_guard<asio::io_context::executor_type> keep = asio::make_work_guard(mainIo);
  AsioMainLoop loop{mainIo};
  std::thread mainThread{[this] { mainIo.run(); }};
  NetContext net{2};

  void stopThreads() {
    net.stop();
    mainIo.stop();
    mainThread.join();
  }
};

}  // namespace tessora::testing
