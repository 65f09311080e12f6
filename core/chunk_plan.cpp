/*
 * Cuts a file into chunks by arithmetic alone and records received chunks one bit each. The file
 * size alone picks the chunk size, so two sides that know the size and run this code reach the
 * same boundaries. The bitmap uses the same zero-based indices as byteRange, and the functions at
 * the end turn it into Base64 text and back.
 */
#include "core/chunk_plan.h"

#include <algorithm>
#include <bit>

namespace tessora {

// Below 2,000,000 bytes the file is one chunk of its own length. The thresholds are decimal but
// the chunk sizes binary: exactly 2,000,000 bytes gets 2,097,152-byte chunks and is still one
// chunk.
ChunkPlan ChunkPlan::plan(uint64_t size) {
  if (size == 0) return {0, 1};
  if (size < 2'000'000) return {size, uint32_t(size)};
  if (size < 64'000'000) return {size, 2u << 20};
  if (size < 1'000'000'000) return {size, 4u << 20};
  return {size, 8u << 20};
}

// File size caps the configured maximum: with 8 configured, 20,000,000 bytes gets 2 connections
// and 100,000,000 gets 4.
int ChunkPlan::parallelConnections(uint64_t size, int configuredMax) {
  if (size < 8'000'000) return 1;
  int m = std::clamp(configuredMax, 1, 16);
  if (size <= 31'999'999) return std::min(m, 2);
  if (size <= 127'999'999) return std::min(m, 4);
  return m;
}

// Rounds up, so 5,000,000 bytes in 2,097,152-byte chunks make 3. An empty file still has one
// chunk, of length zero.
int64_t ChunkPlan::chunkCount() const {
  if (fileSize == 0) return 1;
  return int64_t((fileSize + chunkSize - 1) / chunkSize);
}

// The last chunk stops at the file's end: chunk 2 of that 5,000,000-byte file runs from 4,194,304
// to 5,000,000. Clamping lower too gives an index just past the end an empty range, not a length
// that wraps.
ByteRange ChunkPlan::byteRange(int64_t i) const {
  uint64_t lower = uint64_t(i) * chunkSize;
  uint64_t upper = std::min(lower + chunkSize, fileSize);
  return {std::min(lower, fileSize), upper};
}

ChunkBitmap::ChunkBitmap(int64_t chunkCount) : count_(std::max<int64_t>(1, chunkCount)) {
  bytes_.assign(size_t((count_ + 7) / 8), 0);
}

// Short data leaves the remaining chunks unset; surplus bytes are dropped.
ChunkBitmap::ChunkBitmap(int64_t chunkCount, ByteView data) : ChunkBitmap(chunkCount) {
  std::copy_n(data.begin(), std::min(data.size(), bytes_.size()), bytes_.begin());
}

// Undecodable text gives an empty bitmap, so every chunk counts as missing.
ChunkBitmap ChunkBitmap::fromBase64(std::string_view text, int64_t chunkCount) {
  auto decoded = base64Decode(text);
  return decoded ? ChunkBitmap(chunkCount, *decoded) : ChunkBitmap(chunkCount);
}

std::string ChunkBitmap::base64() const { return base64Encode(bytes_); }

// Bits fill each byte from the lowest up: chunk 10 is bit 2 of byte 1.
bool ChunkBitmap::contains(int64_t i) const {
  if (i < 0 || i >= count_) return false;
  return (bytes_[size_t(i / 8)] >> (i % 8)) & 1;
}

void ChunkBitmap::insert(int64_t i) {
  if (i < 0 || i >= count_) return;
  bytes_[size_t(i / 8)] |= uint8_t(1u << (i % 8));
}

int64_t ChunkBitmap::receivedCount() const {
  int64_t n = 0;
  size_t full = size_t(count_ / 8);
  for (size_t b = 0; b < full; ++b) n += std::popcount(bytes_[b]);
  // Spare high bits may be set in received data, so they are masked off: with 10 chunks the mask
  // is 0x03. With no remainder there is no such byte to read.
  if (int rest = int(count_ % 8)) n += std::popcount(uint8_t(bytes_[full] & ((1u << rest) - 1)));
  return n;
}

std::vector<int64_t> ChunkBitmap::missingIndices() const {
  std::vector<int64_t> out;
  for (int64_t i = 0; i < count_; ++i)
    if (!contains(i)) out.push_back(i);
  return out;
}

namespace {
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int sextet(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}
}  // namespace

std::string base64Encode(ByteView in) {
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    uint32_t v = (uint32_t(in[i]) << 16) | (uint32_t(in[i + 1]) << 8) | in[i + 2];
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  size_t rest = in.size() - i;
  if (rest == 1) {
    uint32_t v = uint32_t(in[i]) << 16;
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += "==";
  } else if (rest == 2) {
    uint32_t v = (uint32_t(in[i]) << 16) | (uint32_t(in[i + 1]) << 8);
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

std::optional<Bytes> base64Decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  Bytes out;
  out.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    bool last = i + 4 == text.size();
    int pad = 0;
    // Only the last group may be padded; an "=" elsewhere fails in sextet.
    if (last) pad = (text[i + 3] == '=') + (text[i + 2] == '=' && text[i + 3] == '=');
    int s[4];
    for (int k = 0; k < 4 - pad; ++k) {
      s[k] = sextet(text[i + k]);
      if (s[k] < 0) return std::nullopt;
    }
    for (int k = 4 - pad; k < 4; ++k) s[k] = 0;
    uint32_t v = (uint32_t(s[0]) << 18) | (uint32_t(s[1]) << 12) | (uint32_t(s[2]) << 6) | uint32_t(s[3]);
    out.push_back(uint8_t(v >> 16));
    if (pad < 2) out.push_back(uint8_t(v >> 8));
    if (pad < 1) out.push_back(uint8_t(v));
  }
  return out;
}

}  // namespace tessora
