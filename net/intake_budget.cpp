/*
 * Shares a limited amount of buffer memory among connections. Entries get growing ids, so a larger
 * id means a newer connection, and take() may close newer ones to make room for an older one.
 * total_ and byGroup_ count what entries not yet closed hold; closing_ counts what closed ones
 * have still to give back through release() or the destructor. One mutex guards all of this, and
 * callbacks run after it is let go, because they may call back in.
 */
#include "net/intake_budget.h"

#include <malloc.h>

#include <vector>

namespace tessora {

namespace {
constexpr size_t trimAfterPeak = size_t(1) << 20;
constexpr size_t drainedBelow = size_t(64) << 10;
}  // namespace

// An IPv6 address counts by its first 8 bytes, so hosts in one /64 network share a limit. An IPv4
// address counts alone, whether mapped or not.
std::string IntakeBudget::groupOf(const asio::ip::address& remote) {
  if (remote.is_v6()) {
    auto v6 = remote.to_v6();
    if (v6.is_v4_mapped()) return groupOf(asio::ip::make_address_v4(asio::ip::v4_mapped, v6));
    auto bytes = v6.to_bytes();
    return "6:" + std::string(bytes.begin(), bytes.begin() + 8);
  }
  auto bytes = remote.to_v4().to_bytes();
  return "4:" + std::string(bytes.begin(), bytes.end());
}

std::unique_ptr<IntakeBudget::Account> IntakeBudget::open(const std::shared_ptr<IntakeBudget>& budget,
                                                          const asio::ip::address& remote,
                                                          std::function<void()> close) {
  uint64_t id;
  {
    std::lock_guard lock(budget->mutex_);
    id = ++budget->next_;
    budget->entries_[id] = Entry{groupOf(remote), 0, std::move(close), false};
  }
  return std::make_unique<Account>(budget, id);
}

void IntakeBudget::unlist(const Entry& e) {
  total_ -= e.held;
  auto g = byGroup_.find(e.group);
  if (g != byGroup_.end() && (g->second -= e.held) == 0) byGroup_.erase(g);
}

// The caller holds the mutex. Only room from a closed entry wakes waiters, since take() answers
// later just when closing_ is what stands in the way. All of them are woken, and one that still
// finds no room has to register again through take().
std::map<uint64_t, std::function<void()>> IntakeBudget::giveBack(Entry& e) {
  std::map<uint64_t, std::function<void()>> wake;
  if (!e.closed) {
    unlist(e);
  } else if (e.held > 0) {
    closing_ -= e.held;
    wake.swap(waiting_);
  }
  e.held = 0;
  return wake;
}

namespace {
void wakeAll(std::map<uint64_t, std::function<void()>> waiting) {
  for (auto& [id, wake] : waiting)
    if (wake) wake();
}
}  // namespace

// With inAll_ at 100, total_ at 90 and a newer connection holding 30, asking for 20 is 10 over.
// The newer one is closed, total_ drops to 60 and closing_ rises to 30. 60 + 30 + 20 still exceeds
// 100, so the answer is later, which reserves nothing; once the 30 are back, a new take() fits.
IntakeBudget::Account::Room IntakeBudget::Account::take(size_t bytes, std::function<void()> wake) {
  auto& b = *budget_;
  std::vector<std::function<void()>> closing;
  Room room = Room::granted;
  {
    std::lock_guard lock(b.mutex_);
    auto self = b.entries_.find(id_);
    if (self == b.entries_.end() || self->second.closed) return Room::refused;
    auto& mine = self->second;
    size_t group = b.byGroup_.count(mine.group) ? b.byGroup_[mine.group] : 0;
    size_t overAll = b.total_ + bytes > b.inAll_ ? b.total_ + bytes - b.inAll_ : 0;
    size_t overGroup = group + bytes > b.perAddress_ ? group + bytes - b.perAddress_ : 0;
    // Room comes from the newest connections, and only from those newer than
    // this one: first from its own address, then from anyone.
    std::vector<std::map<uint64_t, Entry>::iterator> victims;
    auto pick = [&](bool ownGroupOnly) {
      for (auto it = b.entries_.rbegin(); it != b.entries_.rend() && it->first > id_; ++it) {
        auto& e = it->second;
        bool sameGroup = e.group == mine.group;
        if (ownGroupOnly ? !overGroup : !overAll) return;
        if (e.held == 0 || e.closed || (ownGroupOnly && !sameGroup)) continue;
        overAll -= std::min(overAll, e.held);
        if (sameGroup) overGroup -= std::min(overGroup, e.held);
        e.closed = true;  // chosen; undone below if the room is still short
        // base() points one past the reverse iterator's element, so stepping back gives the same
        // entry.
        victims.push_back(std::prev(it.base()));
      }
    };
    pick(true);
    pick(false);
    if (overAll || overGroup) {
      // All or nothing: closing some without making enough room would cost them their connections
      // for no gain.
      for (auto it : victims) it->second.closed = false;
      return Room::refused;
    }
    // A closed connection's room is no longer anyone's; it is handed on
    // once its buffers are gone.
    for (auto it : victims) {
      b.unlist(it->second);
      b.closing_ += it->second.held;
      closing.push_back(std::move(it->second.close));
      // One waiting for room is told that it has none now.
      if (auto w = b.waiting_.find(it->first); w != b.waiting_.end()) {
        closing.push_back(std::move(w->second));
        b.waiting_.erase(w);
      }
    }
    if (b.total_ + b.closing_ + bytes > b.inAll_) {
      b.waiting_[id_] = std::move(wake);
      room = Room::later;
    } else {
      mine.held += bytes;
      b.total_ += bytes;
      b.byGroup_[mine.group] += bytes;
      b.peakSinceTrim_ = std::max(b.peakSinceTrim_, b.total_);
    }
  }
  for (auto& call : closing)
    if (call) call();
  return room;
}

void IntakeBudget::Account::release() {
  std::map<uint64_t, std::function<void()>> waiting;
  {
    std::lock_guard lock(budget_->mutex_);
    auto self = budget_->entries_.find(id_);
    if (self == budget_->entries_.end() || self->second.held == 0) return;
    waiting = budget_->giveBack(self->second);
  }
  budget_->trimIfDrained();
  wakeAll(std::move(waiting));
}

size_t IntakeBudget::Account::held() const {
  std::lock_guard lock(budget_->mutex_);
  auto self = budget_->entries_.find(id_);
  return self == budget_->entries_.end() ? 0 : self->second.held;
}

IntakeBudget::Account::~Account() {
  std::function<void()> close, wake;
  std::map<uint64_t, std::function<void()>> waiting;
  {
    std::lock_guard lock(budget_->mutex_);
    auto self = budget_->entries_.find(id_);
    if (self == budget_->entries_.end()) return;
    waiting = budget_->giveBack(self->second);
    // This account is going away, so its own wake must not be called.
    waiting.erase(id_);
    // Destroyed outside the lock: they may own what the connection owned.
    close = std::move(self->second.close);
    if (auto w = budget_->waiting_.find(id_); w != budget_->waiting_.end()) {
      wake = std::move(w->second);
      budget_->waiting_.erase(w);
    }
    budget_->entries_.erase(self);
  }
  // Destroyed before the trim, so that memory they held can go back too.
  close = nullptr;
  wake = nullptr;
  budget_->trimIfDrained();
  wakeAll(std::move(waiting));
}

void IntakeBudget::trimIfDrained() {
  {
    std::lock_guard lock(mutex_);
    // Trims once per rise: after a peak of 3 MiB drains to 10 KiB, the peak restarts from there,
    // and nothing is trimmed until it has reached 1 MiB again.
    if (peakSinceTrim_ < trimAfterPeak || total_ + closing_ >= drainedBelow) return;
    peakSinceTrim_ = total_;
  }
  ::malloc_trim(0);
}

size_t IntakeBudget::held() const {
  std::lock_guard lock(mutex_);
  return total_;
}

}  // namespace tessora
