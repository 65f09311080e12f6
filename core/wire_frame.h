// Frames (10-byte header + payload) and the two binary packet payloads.
// Pure functions on byte buffers; safe from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "core/bytes.h"
#include "core/errors.h"

namespace tessora {

enum class FrameKind : uint8_t { json = 1, chunk = 2, chunkAck = 3, ping = 4, pong = 5 };

std::optional<FrameKind> frameKindFromRaw(uint8_t raw);

struct FrameHeader {
  FrameKind kind;
  uint32_t length;
};

struct WireFrame {
  static constexpr std::array<uint8_t, 4> magic{'T', 'E', 'S', 'S'};
  static constexpr uint8_t version = 1;
  static constexpr size_t headerSize = 10;
  static constexpr uint32_t maxPayload = 16 * 1024 * 1024;

  FrameKind kind;
  Bytes payload;

  Bytes encode() const;
  static FrameHeader parseHeader(ByteView header);
  // Writes the 10 header bytes for a payload of `length` bytes into `out`.
  static void writeHeader(FrameKind kind, uint32_t length, uint8_t* out);

  bool operator==(const WireFrame&) const = default;
};

// Borrowed view of a chunk payload, so that a received 8 MiB chunk is
// verified and written without being copied.
struct ChunkPacketView {
  uint32_t fileIndex;
  uint32_t chunkIndex;
  ByteView sha256;
  ByteView data;

  static ChunkPacketView decode(ByteView payload);
  bool hashOk() const;
};

struct ChunkPacket {
  static constexpr size_t hashSize = 32;
  static constexpr size_t headerSize = 40;

  uint32_t fileIndex = 0;
  uint32_t chunkIndex = 0;
  Bytes sha256;
  Bytes data;

  ChunkPacket() = default;
  // Without a digest the SHA-256 of `data` is computed; a given one is kept as is.
  ChunkPacket(uint32_t fileIndex, uint32_t chunkIndex, Bytes data, std::optional<Bytes> sha256 = std::nullopt);

  Bytes encode() const;
  static ChunkPacket decode(ByteView payload);
  bool hashOk() const;
  // The 40 header bytes; a digest shorter than 32 bytes is padded with zeros.
  static void writeHeader(uint32_t fileIndex, uint32_t chunkIndex, ByteView sha256, uint8_t* out);

  bool operator==(const ChunkPacket&) const = default;
};

struct ChunkAck {
  static constexpr size_t size = 9;

  uint32_t fileIndex = 0;
  uint32_t chunkIndex = 0;
  bool ok = false;

  Bytes encode() const;
  static ChunkAck decode(ByteView payload);

  bool operator==(const ChunkAck&) const = default;
};

}  // namespace tessora
