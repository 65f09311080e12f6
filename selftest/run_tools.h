// Stateless helpers of the self-check: test files written and compared,
// and requests made the way another computer or a phone makes them. They own
// nothing; any thread may call them (the driver thread does).
#pragma once

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/control_message.h"
#include "core/names.h"
#include "net/wire_io.h"

namespace tessora::selftest {

namespace fs = std::filesystem;
using Steady = std::chrono::steady_clock;

constexpr uint64_t MiB = 1024 * 1024;

void heading(std::ostream& out, const std::string& text);
[[noreturn]] void fail(const std::string& text);

// The first `count` characters of a UTF-8 text, never half a character.
std::string firstCharacters(const std::string& text, size_t count);
std::string percentEncode(std::string_view text);

void writeText(const fs::path& path, std::string_view text);
// Test content: the byte at offset i is i mod 251, so a shifted or
// misplaced block never compares equal.
void writeTestContent(const fs::path& path, uint64_t size);
std::optional<std::string> readText(const fs::path& path);
// Equal sizes, and equal bytes over the first `count` (all of them by default).
void compareFiles(const fs::path& sent, const fs::path& received, const std::string& name,
                  uint64_t count = UINT64_MAX);

// One datagram to this computer, as another computer's announcement would come.
void sendDatagram(const Bytes& data, uint16_t port);
// A plain HTTP/1.1 request to the web channel, read until the server closes:
// connected within 5 s, the answer taken for at most 8 s.
std::string httpGet(uint16_t port, const std::string& path);
// One exchange of the peer protocol as another computer makes it: connect,
// client handshake, hello, and the first frame of the answer.
asio::awaitable<WireFrame> helloExchange(uint16_t port, Hello hello, std::chrono::milliseconds connectWithin,
                                         double readWithin);

template <class T>
asio::awaitable<void> deliver(asio::awaitable<T> work, std::shared_ptr<std::promise<T>> promise) {
  try {
    auto value = co_await std::move(work);
    promise->set_value(std::move(value));
  } catch (...) {
    promise->set_exception(std::current_exception());
  }
}

// The offer a sender makes of one file.
FileOffer offerOf(const fs::path& file);

}  // namespace tessora::selftest
