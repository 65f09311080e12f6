/*
 * Converts frames, chunk packets and chunk acknowledgements to and from bytes. A receiver parses
 * the fixed frame header first, learns the kind and length, and then decodes the payload by kind;
 * malformed input leaves as a WireError. ChunkPacketView does the reading of chunks, and
 * ChunkPacket copies out of it when the data must be owned.
 */
#include "core/wire_frame.h"

#include <algorithm>
#include <cstring>

#include "core/checksum.h"

namespace tessora {

std::optional<FrameKind> frameKindFromRaw(uint8_t raw) {
  if (raw >= 1 && raw <= 5) return static_cast<FrameKind>(raw);
  return std::nullopt;
}

// Layout: bytes 0-3 magic, 4 version, 5 kind, 6-9 payload length. `out` must have room for
// headerSize bytes.
void WireFrame::writeHeader(FrameKind kind, uint32_t length, uint8_t* out) {
  std::memcpy(out, magic.data(), 4);
  out[4] = version;
  out[5] = static_cast<uint8_t>(kind);
  putU32(out + 6, length);
}

// The payload must not exceed maxPayload, because parseHeader() refuses a longer one at the other
// end.
Bytes WireFrame::encode() const {
  Bytes out(headerSize + payload.size());
  writeHeader(kind, static_cast<uint32_t>(payload.size()), out.data());
  std::copy(payload.begin(), payload.end(), out.begin() + headerSize);
  return out;
}

FrameHeader WireFrame::parseHeader(ByteView h) {
  if (h.size() != headerSize) throw WireError::truncatedHeader();
  // Magic is checked before version, so a foreign program is reported as badMagic and not as an
  // unsupported version.
  if (!std::equal(magic.begin(), magic.end(), h.begin())) throw WireError::badMagic();
  if (h[4] != version) throw WireError::unsupportedVersion(h[4]);
  auto kind = frameKindFromRaw(h[5]);
  if (!kind) throw WireError::unknownKind(h[5]);
  uint32_t length = getU32(h.data() + 6);
  if (length > maxPayload) throw WireError::payloadTooLarge(length);
  return {*kind, length};
}

ChunkPacketView ChunkPacketView::decode(ByteView p) {
  // Exactly 40 bytes is valid and means a chunk with empty data. The returned views point into p,
  // whose buffer must outlive them.
  if (p.size() < ChunkPacket::headerSize) throw WireError::truncatedChunk();
  return {getU32(p.data()), getU32(p.data() + 4), p.subspan(8, ChunkPacket::hashSize),
          p.subspan(ChunkPacket::headerSize)};
}

bool ChunkPacketView::hashOk() const {
  auto digest = Checksum::sha256(data);
  return sha256.size() == digest.size() && std::equal(digest.begin(), digest.end(), sha256.begin());
}

ChunkPacket::ChunkPacket(uint32_t f, uint32_t c, Bytes d, std::optional<Bytes> digest)
    : fileIndex(f), chunkIndex(c), data(std::move(d)) {
  if (digest) {
    sha256 = std::move(*digest);
  } else {
    // Hashes the member, as d has already been moved into it.
    auto h = Checksum::sha256(data);
    sha256.assign(h.begin(), h.end());
  }
}

void ChunkPacket::writeHeader(uint32_t f, uint32_t c, ByteView digest, uint8_t* out) {
  putU32(out, f);
  putU32(out + 4, c);
  // Zeroed first, so a short digest leaves zeros behind it; a longer one is cut to 32 bytes.
  std::memset(out + 8, 0, hashSize);
  std::memcpy(out + 8, digest.data(), std::min(digest.size(), hashSize));
}

Bytes ChunkPacket::encode() const {
  Bytes out(headerSize + data.size());
  writeHeader(fileIndex, chunkIndex, sha256, out.data());
  std::copy(data.begin(), data.end(), out.begin() + headerSize);
  return out;
}

ChunkPacket ChunkPacket::decode(ByteView payload) {
  auto v = ChunkPacketView::decode(payload);
  ChunkPacket p;
  p.fileIndex = v.fileIndex;
  p.chunkIndex = v.chunkIndex;
  p.sha256.assign(v.sha256.begin(), v.sha256.end());
  p.data.assign(v.data.begin(), v.data.end());
  return p;
}

bool ChunkPacket::hashOk() const { return ChunkPacketView{fileIndex, chunkIndex, sha256, data}.hashOk(); }

Bytes ChunkAck::encode() const {
  Bytes out(size);
  putU32(out.data(), fileIndex);
  putU32(out.data() + 4, chunkIndex);
  out[8] = ok ? 1 : 0;
  return out;
}

ChunkAck ChunkAck::decode(ByteView p) {
  // Extra bytes after the ninth are ignored, and any nonzero flag reads as ok.
  if (p.size() < size) throw WireError::truncatedAck();
  return {getU32(p.data()), getU32(p.data() + 4), p[8] != 0};
}

}  // namespace tessora
