#include "net/net_context.h"

namespace tessora {

NetContext::NetContext(unsigned threads) : guard_(asio::make_work_guard(io_)) {
  if (threads == 0) threads = 1;
  for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { io_.run(); });
}

NetContext::~NetContext() { stop(); }

void NetContext::stop() {
  guard_.reset();
  io_.stop();
  for (auto& t : threads_)
    if (t.joinable()) t.join();
  threads_.clear();
}

}  // namespace tessora
