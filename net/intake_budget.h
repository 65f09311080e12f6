// The memory that connections not yet trusted hold in records on their way
// in: one budget for the process and one per remote address (IPv6 per /64,
// IPv4 mapped into IPv6 as the IPv4 address). Over either budget the newest
// connection holding anything loses its place, never an older one; the room
// it frees is handed on once its buffers are gone, so that what the process
// holds stays within its budget. Safe from any thread.
#pragma once

#include <asio/ip/address.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace tessora {

class IntakeBudget {
 public:
  static constexpr size_t defaultInAll = size_t(64) << 20;
  // One record of the largest size and the greeting of a second connection:
  // all one honest computer holds before it is trusted.
  static constexpr size_t defaultPerAddress = (size_t(16) << 20) + (size_t(64) << 10) + 64;

  IntakeBudget(size_t inAll, size_t perAddress) : inAll_(inAll), perAddress_(perAddress) {}

  // One connection's share; everything it holds goes back when it goes.
  class Account {
   public:
    Account(std::shared_ptr<IntakeBudget> budget, uint64_t id) : budget_(std::move(budget)), id_(id) {}
    Account(const Account&) = delete;
    Account& operator=(const Account&) = delete;
    ~Account();
    enum class Room {
      granted,
      // Even with every newer connection closed there is none (or this one
      // was closed already): this connection is the one that must go.
      refused,
      // Connections closed to make room still hold theirs: `wake` is called
      // once some of it is back; ask again then.
      later,
    };
    // Asks for `bytes` more; newer connections are closed to make room.
    Room take(size_t bytes, std::function<void()> wake = {});
    void release();
    size_t held() const;

   private:
    std::shared_ptr<IntakeBudget> budget_;
    uint64_t id_;
  };

  // Opens an account for a connection from `remote`. `close` ends that
  // connection when a connection older than it needs the room; it is called
  // on the thread that asked, never under the budget's lock, and may come
  // after the connection has gone.
  static std::unique_ptr<Account> open(const std::shared_ptr<IntakeBudget>& budget, const asio::ip::address& remote,
                                       std::function<void()> close);

  // What connections still in their place hold, counted against the budget.
  size_t held() const;
  // Addresses counted as one: an IPv6 address by its /64.
  static std::string groupOf(const asio::ip::address& remote);

 private:
  struct Entry {
    std::string group;
    size_t held = 0;
    std::function<void()> close;
    bool closed = false;
  };
  // Takes what a connection holds off the counts of live connections.
  void unlist(const Entry& e);
  // Returns what `e` holds; the waiting are told when room came back.
  std::map<uint64_t, std::function<void()>> giveBack(Entry& e);
  // After strangers made the heap grow, the freed memory goes back to the
  // system once they have left.
  void trimIfDrained();

  mutable std::mutex mutex_;
  size_t inAll_, perAddress_;
  size_t total_ = 0;
  // Held by connections closed to make room, until they are gone.
  size_t closing_ = 0;
  size_t peakSinceTrim_ = 0;
  uint64_t next_ = 0;
  std::map<uint64_t, Entry> entries_;  // by age: the oldest first
  std::map<std::string, size_t> byGroup_;
  // Connections waiting for closed ones to be gone, by account.
  std::map<uint64_t, std::function<void()>> waiting_;
};

}  // namespace tessora
