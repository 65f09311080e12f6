// A tiny signal: observable objects announce changes through it; observers
// connect a function and keep the id to disconnect. Single-threaded (main loop).
#pragma once

#include <cstdint>
#include <functional>
#include <map>

namespace tessora {

template <class... Args>
class Signal {
 public:
  using Id = uint64_t;

  Id connect(std::function<void(Args...)> fn) {
    slots_[++next_] = std::move(fn);
    return next_;
  }
  void disconnect(Id id) { slots_.erase(id); }

  void emit(Args... args) const {
    // Copy, so that a slot may disconnect itself while being called.
    auto slots = slots_;
    for (auto& [id, fn] : slots) fn(args...);
  }

 private:
  std::map<Id, std::function<void(Args...)>> slots_;
  Id next_ = 0;
};

}  // namespace tessora
