// How a file is cut into chunks, how many data connections a transfer uses,
// and the bitmap of chunks a receiver holds.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/bytes.h"

namespace tessora {

struct ByteRange {
  uint64_t lower;
  uint64_t upper;  // exclusive
  uint64_t length() const { return upper - lower; }
  bool operator==(const ByteRange&) const = default;
};

struct ChunkPlan {
  uint64_t fileSize = 0;
  uint32_t chunkSize = 1;

  ChunkPlan(uint64_t fileSize, uint32_t chunkSize) : fileSize(fileSize), chunkSize(chunkSize == 0 ? 1 : chunkSize) {}
  static ChunkPlan plan(uint64_t fileSize);
  static int parallelConnections(uint64_t fileSize, int configuredMax);

  int64_t chunkCount() const;
  ByteRange byteRange(int64_t i) const;
  uint64_t length(int64_t i) const { return byteRange(i).length(); }

  bool operator==(const ChunkPlan&) const = default;
};

class ChunkBitmap {
 public:
  explicit ChunkBitmap(int64_t chunkCount);
  ChunkBitmap(int64_t chunkCount, ByteView data);
  static ChunkBitmap fromBase64(std::string_view text, int64_t chunkCount);

  const Bytes& bytes() const { return bytes_; }
  int64_t chunkCount() const { return count_; }
  const Bytes& data() const { return bytes_; }
  std::string base64() const;

  bool contains(int64_t i) const;
  void insert(int64_t i);
  int64_t receivedCount() const;
  bool isComplete() const { return receivedCount() == count_; }
  std::vector<int64_t> missingIndices() const;

  bool operator==(const ChunkBitmap&) const = default;

 private:
  Bytes bytes_;
  int64_t count_;
};

// Standard Base64 (RFC 4648, "=" padding). Decoding is strict: any character
// outside the alphabet, or bad padding, gives nothing.
std::string base64Encode(ByteView bytes);
std::optional<Bytes> base64Decode(std::string_view text);

}  // namespace tessora
