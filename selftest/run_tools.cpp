#include "selftest/run_tools.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <ostream>
#include <system_error>
#include <vector>

#include "core/errors.h"
#include "net/connection.h"
#include "net/net_context.h"
#include "net/secure_pipe.h"
#include "transfer/file_scanner.h"
#include "core/language.h"

namespace tessora::selftest {

namespace {

using namespace std::chrono_literals;

constexpr size_t kBlock = 64 * 1024;

[[noreturn]] void systemFailure(const fs::path& path) {
  throw std::system_error(errno, std::generic_category(), path.string());
}

void writeAll(int fd, const uint8_t* data, size_t size, const fs::path& path) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      int e = errno;
      ::close(fd);
      errno = e;
      systemFailure(path);
    }
    data += n;
    size -= size_t(n);
  }
}

}  // namespace

void heading(std::ostream& out, const std::string& text) { out << display(text) << '\n' << std::flush; }

[[noreturn]] void fail(const std::string& text) { throw AppError(text); }

std::string firstCharacters(const std::string& text, size_t count) {
  size_t chars = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    if (chars++ == count) return text.substr(0, i);
  }
  return text;
}

std::string percentEncode(std::string_view text) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += char(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

void writeText(const fs::path& path, std::string_view text) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) systemFailure(path);
  writeAll(fd, reinterpret_cast<const uint8_t*>(text.data()), text.size(), path);
  ::close(fd);
}

void writeTestContent(const fs::path& path, uint64_t size) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) systemFailure(path);
  std::vector<uint8_t> block(kBlock);
  for (uint64_t offset = 0; offset < size; offset += kBlock) {
    size_t n = size_t(std::min<uint64_t>(kBlock, size - offset));
    for (size_t j = 0; j < n; ++j) block[j] = uint8_t((offset + j) % 251);
    writeAll(fd, block.data(), n, path);
  }
  ::close(fd);
}

std::optional<std::string> readText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void compareFiles(const fs::path& sent, const fs::path& received, const std::string& name,
                  uint64_t count) {
  std::error_code e1, e2;
  auto a = fs::file_size(sent, e1);
  auto b = fs::file_size(received, e2);
  if (e1 || e2 || a != b) fail(wireText("{0} 大小不一致", name));
  std::ifstream x(sent, std::ios::binary), y(received, std::ios::binary);
  if (!x || !y) fail(wireText("{0} 内容不一致", name));
  std::vector<char> bx(kBlock), by(kBlock);
  uint64_t left = std::min<uint64_t>(count, a);
  while (left > 0) {
    auto n = std::streamsize(std::min<uint64_t>(kBlock, left));
    x.read(bx.data(), n);
    y.read(by.data(), n);
    if (x.gcount() != n || y.gcount() != n || std::memcmp(bx.data(), by.data(), size_t(n)) != 0)
      fail(wireText("{0} 内容不一致", name));
    left -= uint64_t(n);
  }
}

void sendDatagram(const Bytes& data, uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "socket");
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ssize_t n = ::sendto(fd, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  int e = errno;
  ::close(fd);
  if (n != ssize_t(data.size())) throw std::system_error(e, std::generic_category(), "sendto");
}

std::string httpGet(uint16_t port, const std::string& path) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) fail(N_("网页通道没有响应"));
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  auto closeAndFail = [fd](const char* text) {
    ::close(fd);
    fail(text);
  };
  if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    if (errno != EINPROGRESS) closeAndFail(N_("网页通道没有响应"));
    pollfd p{fd, POLLOUT, 0};
    int soError = 0;
    socklen_t len = sizeof soError;
    if (::poll(&p, 1, 5000) != 1 || ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soError, &len) != 0 || soError != 0)
      closeAndFail(N_("网页通道没有响应"));
  }
  std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  auto deadline = Steady::now() + 8s;
  auto remaining = [&] {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Steady::now()).count();
    return int(std::max<int64_t>(ms, 0));
  };
  size_t sent = 0;
  while (sent < request.size()) {
    ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += size_t(n);
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
      pollfd p{fd, POLLOUT, 0};
      if (::poll(&p, 1, remaining()) == 1) continue;
    }
    closeAndFail(N_("网页通道没有响应"));
  }
  std::string answer;
  char buf[16384];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n > 0) {
      answer.append(buf, size_t(n));
      continue;
    }
    if (n == 0) break;
    if (errno == EINTR) continue;
    if (errno != EAGAIN) break;
    pollfd p{fd, POLLIN, 0};
    if (remaining() == 0 || ::poll(&p, 1, remaining()) != 1) break;
  }
  ::close(fd);
  return answer;
}

asio::awaitable<WireFrame> helloExchange(uint16_t port, Hello hello, std::chrono::milliseconds connectWithin,
                                         double readWithin) {
  TcpParams params = NetFactory::tcp();
  params.connectTimeout = connectWithin;
  std::string host = "127.0.0.1";
  auto socket = co_await NetFactory::connect(host, port, params);
  auto session = co_await SecurePipe::handshake(socket, false);
  WireIO io(std::move(socket), std::move(session));
  auto message = ControlMessage::hello(std::move(hello));
  co_await io.sendJSON(message);
  auto frame = co_await io.receiveFrame(readWithin);
  io.cancel();
  co_return frame;
}

FileOffer offerOf(const fs::path& file) {
  auto scanned = FileScanner::collect({file});
  return {0, scanned.at(0).relative, scanned.at(0).size, scanned.at(0).modified};
}

}  // namespace tessora::selftest
