// A pending accept whose peer socket is on another context of the same
// NetContext, at teardown; built with AddressSanitizer.
#include <gtest/gtest.h>

#include <future>
#include <memory>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>

#include "net/net_context.h"

namespace tessora {
namespace {
using asio::ip::tcp;

TEST(NetContextTeardown, AnAcceptPendingAtStopOnTheSecondPairIsDestroyedSafely) {
  auto net = std::make_unique<NetContext>(4);  // two pairs
  // Some earlier connection took one strand: the turn is now odd.
  (void)net->strand();
  // As HTTPGateway and DiscoveryService do: the acceptor on a strand of its own (pair 1) ...
  auto acceptor = std::make_shared<tcp::acceptor>(net->strand(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  // ... and acceptEach's pending accept holds a peer socket on the next strand (pair 0).
  asio::co_spawn(acceptor->get_executor(), acceptEach(acceptor, *net, [](tcp::socket) { return true; }),
                 asio::detached);
  std::promise<void> pending;
  asio::post(acceptor->get_executor(), [&] { pending.set_value(); });
  pending.get_future().get();
  // ProcessHost's order: stop, drop its objects, then the context goes.
  net->stop();
  acceptor.reset();
  net.reset();  // pair 0 is destroyed before pair 1 abandons the accept that holds pair 0's strand
  SUCCEED();
}

}  // namespace
}  // namespace tessora
