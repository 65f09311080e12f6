// Byte buffers and big-endian helpers shared by every layer.
#pragma once

#include <cstdint>
#include <memory>
#include <type_traits>
#include <utility>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tessora {

// Allocator whose value-less construct leaves bytes uninitialised, so that a
// buffer about to be filled by a read or a cipher is not zeroed first.
template <class T>
struct DefaultInitAllocator : std::allocator<T> {
  template <class U>
  struct rebind {
    using other = DefaultInitAllocator<U>;
  };
  DefaultInitAllocator() = default;
  template <class U>
  DefaultInitAllocator(const DefaultInitAllocator<U>&) noexcept {}
  template <class U>
  void construct(U* p) noexcept(std::is_nothrow_default_constructible_v<U>) {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
};

// Note: Bytes(n) and resize(n) leave the new bytes uninitialised; say
// Bytes(n, 0) where zeros are meant.
using Bytes = std::vector<uint8_t, DefaultInitAllocator<uint8_t>>;
using ByteView = std::span<const uint8_t>;

inline void putU32(uint8_t* out, uint32_t v) {
  out[0] = uint8_t(v >> 24);
  out[1] = uint8_t(v >> 16);
  out[2] = uint8_t(v >> 8);
  out[3] = uint8_t(v);
}

inline void putU64(uint8_t* out, uint64_t v) {
  putU32(out, uint32_t(v >> 32));
  putU32(out + 4, uint32_t(v));
}

inline uint32_t getU32(const uint8_t* in) {
  return (uint32_t(in[0]) << 24) | (uint32_t(in[1]) << 16) | (uint32_t(in[2]) << 8) | uint32_t(in[3]);
}

inline Bytes bytesOf(std::string_view s) { return Bytes(s.begin(), s.end()); }

inline std::string stringOf(ByteView b) { return std::string(b.begin(), b.end()); }

}  // namespace tessora
