// Strangers for the receiver's memory test, on loopback only: CONNECTIONS
// connections from 127.0.0.2 … 127.0.0.5 each do the real handshake and a
// hello; once every one has been answered, those let in announce a record
// of the largest size and push all its bytes. Every connection ends when
// the receiver closes it; the whole run is bounded in time.
// Usage: flood_client PORT CONNECTIONS
#include <cstdio>
#include <iostream>
#include <string>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "core/control_message.h"
#include "net/secure_pipe.h"
#include "net/wire_io.h"

using namespace tessora;
using asio::ip::tcp;

namespace {

// Shared by all coroutines without a lock, since one thread runs the io_context. A finished
// greeting adds to greeted or failed; a finished push adds to whole or cutOff, then to ended.
struct Tally {
  int greeted = 0, failed = 0, whole = 0, cutOff = 0, ended = 0;
};

// Throws on any failure and leaves the counting of it to the caller; only success is counted here.
// The tally is held by reference and must outlive the coroutine.
asio::awaitable<std::shared_ptr<WireIO>> greet(uint16_t port, int n, Tally& tally) {
  auto ex = co_await asio::this_coro::executor;
  tcp::socket socket(ex);
  socket.open(tcp::v4());
  // n % 4 spreads the connections over four source addresses: n = 5 gives 127.0.0.3. Binding has
  // to come before connecting, and port 0 lets the system pick one.
  socket.bind(tcp::endpoint(asio::ip::make_address_v4("127.0.0." + std::to_string(2 + n % 4)), 0));
  co_await socket.async_connect(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port), asio::use_awaitable);
  auto session = co_await SecurePipe::handshake(socket, false);
  auto io = std::make_shared<WireIO>(std::move(socket), std::move(session));
  auto hello = ControlMessage::hello(
      {"flood-" + std::to_string(n), "flood", 1, 0, "Linux", "1.0.0", std::nullopt});
  co_await io->sendJSON(hello);
  auto answer = co_await io->receiveFrame(15);
  // The kind is tested first, so only JSON frames reach the decoder.
  if (answer.kind != FrameKind::json ||
      ControlMessage::decodeJSON(answer.payload).type() != ControlMessage::Type::helloOk)
    throw std::runtime_error("no helloOk");
  ++tally.greeted;
  co_return io;
}

// Holds its own reference to the connection, so it lives on after main clears its list. The junk
// is shared by reference between all pushes, not copied.
asio::awaitable<void> push(std::shared_ptr<WireIO> io, const Bytes& junk, Tally& tally) {
  try {
    Bytes length(4);
    putU32(length.data(), uint32_t(junk.size()));
    // Goes straight to the socket, past the session's encryption, so the receiver gets a bare
    // length followed by junk.
    co_await sendData(io->socket(), length);
    co_await sendData(io->socket(), junk);
    // Means that every byte was handed to the local TCP stack, not that the receiver has read it.
    ++tally.whole;
  } catch (const std::exception&) {
    ++tally.cutOff;
  }
  // The receiver reads it all, finds it is no record of ours and closes.
  try {
    // Frames that arrive are thrown away; only an exception leaves this loop.
    for (;;) co_await io->receiveFrame(30, FirstByte::unbounded);
  } catch (const std::exception&) {
  }
  io->cancel();
  ++tally.ended;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: flood_client PORT CONNECTIONS\n";
    return 2;
  }
  auto port = uint16_t(std::stoi(argv[1]));
  int count = std::stoi(argv[2]);
  asio::io_context io;
  Tally tally;
  // Sized up front so each greeting fills its own slot n. A slot whose greeting failed stays null
  // and is passed over when pushing.
  std::vector<std::shared_ptr<WireIO>> connections(size_t(count), nullptr);
  Bytes junk(SecurePipe::maxRecordBody);
  // A repeatable, varied fill: the product is shifted right by 13 and cut to its low byte, so i =
  // 1 gives 324027, stored as 187.
  for (size_t i = 0; i < junk.size(); ++i) junk[i] = uint8_t(i * 2654435761u >> 13);

  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        for (int n = 0; n < count; ++n) {
          // n is captured by value because the loop moves on while the greeting is suspended; the
          // rest refers to locals of main, which outlive io.run().
          asio::co_spawn(
              io,
              [&, n]() -> asio::awaitable<void> {
                try {
                  connections[size_t(n)] = co_await greet(port, n, tally);
                } catch (const std::exception&) {
                  ++tally.failed;
                }
              },
              asio::detached);
        }
        asio::steady_timer tick(io);
        // Polls every 20 ms, 50 times a second, so 30 seconds means up to 1500 checks and one last
        // look. All waits share one timer, so they must run one after another.
        auto waitUntil = [&](auto done, int seconds) -> asio::awaitable<bool> {
          for (int i = 0; i < seconds * 50; ++i) {
            if (done()) co_return true;
            tick.expires_after(std::chrono::milliseconds(20));
            co_await tick.async_wait(asio::use_awaitable);
          }
          co_return done();
        };
        co_await waitUntil([&] { return tally.greeted + tally.failed == count; }, 30);
        std::cout << "greeted " << tally.greeted << " of " << count << std::endl;
        int pushing = 0;
        for (auto& c : connections)
          if (c) {
            ++pushing;
            asio::co_spawn(io, push(c, junk, tally), asio::detached);
          }
        // Leaves each push as the owner of its connection, so the list does not keep finished ones
        // alive.
        connections.clear();
        co_await waitUntil([&] { return tally.ended == pushing; }, 120);
        std::cout << "pushed: " << tally.whole << " whole, " << tally.cutOff << " cut off, " << tally.ended
                  << " of " << pushing << " closed by the receiver" << std::endl;
        // Greetings or pushes still pending after a timeout would otherwise keep run() from
        // returning.
        io.stop();
      },
      asio::detached);
  io.run();
  // Failed greetings do not spoil the result: with 8 of 10 greeted and 8 ended it is 0. With none
  // greeted it is 1.
  return tally.greeted > 0 && tally.ended == tally.greeted ? 0 : 1;
}
