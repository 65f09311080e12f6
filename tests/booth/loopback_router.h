// Plain-socket stand-ins for a router on loopback: a UDP responder (SSDP,
// NAT-PMP) and a one-request-per-connection HTTP server (description, SOAP)
// that record what they were sent.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "web/http_message.h"

namespace tessora::testing {

// A socket bound to 127.0.0.1 and a thread serving it until destruction.
class LoopbackServer {
 public:
  // By the time this runs the derived part is already gone, so derived classes call stop() in
  // their own destructors. This second call then finds nothing left to do.
  ~LoopbackServer() { stop(); }
  uint16_t port() const { return port_; }

  // Waits (bounded) until `done` holds under the lock; false on time-out.
  bool waitUntil(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(10)) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, done);
  }

 protected:
  LoopbackServer(int type) {
    fd_ = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
    stopFd_ = ::eventfd(0, EFD_CLOEXEC);
    // sin_port stays 0, so the kernel picks a free port. getsockname() then reads that port back
    // for port().
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd_ < 0 || stopFd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0 ||
        (type == SOCK_STREAM && ::listen(fd_, 16) != 0)) {
      throw std::runtime_error("loopback socket");
    }
    port_ = ntohs(a.sin_port);
  }
  // Derived constructors call this in their body, once their own members exist, because the thread
  // may call serveOne() at once.
  void start() {
    thread_ = std::thread([this] {
      for (;;) {
        pollfd fds[2] = {{fd_, POLLIN, 0}, {stopFd_, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) continue;
        // Stop is checked before the socket, so requests still queued at shutdown go unserved. The
        // eventfd is never read, so it stays readable once written.
        if (fds[1].revents) return;
        if (fds[0].revents) serveOne();
      }
    });
  }
  // Waits for a serveOne() in progress to finish, and closes the descriptors only after the join
  // so that the thread never polls a closed one. Repeated calls do nothing, since the thread is no
  // longer joinable and both descriptors are -1.
  void stop() {
    if (thread_.joinable()) {
      uint64_t one = 1;
      (void)!::write(stopFd_, &one, sizeof one);
      thread_.join();
    }
    if (fd_ >= 0) ::close(fd_);
    if (stopFd_ >= 0) ::close(stopFd_);
    fd_ = stopFd_ = -1;
  }
  virtual void serveOne() = 0;
  void notify() { changed_.notify_all(); }

  int fd_ = -1;
  std::mutex mutex_;

 private:
  int stopFd_ = -1;
  uint16_t port_ = 0;
  std::condition_variable changed_;
  std::thread thread_;
};

// A loopback server that keeps what it was sent, for the test to read and wait on.
template <class Record>
class RecordingServer : public LoopbackServer {
 public:
  std::vector<Record> received() {
    std::lock_guard lock(mutex_);
    return received_;
  }
  bool waitForCount(size_t n) {
    return waitUntil([&] { return received_.size() >= n; });
  }

 protected:
  using LoopbackServer::LoopbackServer;
  // Serving thread: keeps `r`, wakes the waiters, and says which one it was (from 0).
  size_t record(Record r) {
    size_t index;
    {
      std::lock_guard lock(mutex_);
      index = received_.size();
      received_.push_back(std::move(r));
    }
    notify();
    return index;
  }

 private:
  std::vector<Record> received_;
};

struct Datagram {
  std::string from;  // source address
  std::string bytes;
};

// Answers datagram number n (from 0) with whatever `reply(n, bytes)` gives.
class UdpResponder : public RecordingServer<Datagram> {
 public:
  using Reply = std::function<std::optional<std::string>(size_t index, const std::string& bytes)>;
  explicit UdpResponder(Reply reply) : RecordingServer(SOCK_DGRAM), reply_(std::move(reply)) { start(); }
  ~UdpResponder() { stop(); }

 private:
  void serveOne() override {
    char buffer[65536];
    sockaddr_in from{};
    socklen_t len = sizeof from;
    ssize_t n = ::recvfrom(fd_, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n < 0) return;
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
    std::string bytes(buffer, size_t(n));
    size_t index = record({text, bytes});
    if (auto answer = reply_(index, bytes)) {
      ::sendto(fd_, answer->data(), answer->size(), 0, reinterpret_cast<sockaddr*>(&from), len);
    }
  }
  Reply reply_;
};

struct CapturedRequest {
  std::string method;
  std::string target;
  std::map<std::string, std::string> headers;  // lower-cased names
  std::string body;
};

struct CannedAnswer {
  int status = 200;
  std::string body;
};

class HttpResponder : public RecordingServer<CapturedRequest> {
 public:
  using Handler = std::function<CannedAnswer(const CapturedRequest&)>;
  explicit HttpResponder(Handler handler) : RecordingServer(SOCK_STREAM), handler_(std::move(handler)) { start(); }
  ~HttpResponder() { stop(); }

  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port()) + path; }

 private:
  void serveOne() override {
    int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return;
    timeval tv{5, 0};
    ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string data;
    char buffer[4096];
    std::optional<size_t> end;
    while (!(end = http::findHeaderEnd(data))) {
      ssize_t n = ::recv(c, buffer, sizeof buffer, 0);
      if (n <= 0) return (void)::close(c);
      data.append(buffer, size_t(n));
    }
    auto request = http::parseRequest(std::string_view(data).substr(0, *end), data.substr(*end + 4));
    if (!request) return (void)::close(c);
    CapturedRequest captured{request->method, request->path, request->headers, request->leftover};
    size_t length = std::stoul(request->header("content-length").empty() ? "0" : request->header("content-length"));
    while (captured.body.size() < length) {
      ssize_t n = ::recv(c, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      captured.body.append(buffer, size_t(n));
    }
    CannedAnswer answer = handler_(captured);
    record(captured);
    std::string response = "HTTP/1.1 " + std::to_string(answer.status) +
                           " Canned\r\nContent-Length: " + std::to_string(answer.body.size()) +
                           "\r\nConnection: close\r\n\r\n" + answer.body;
    ::send(c, response.data(), response.size(), MSG_NOSIGNAL);
    ::close(c);
  }
  Handler handler_;
};

}  // namespace tessora::testing
