/*
 * Checks the binary framing byte by byte: the ten-byte frame header, the chunk packet with its
 * digest, and the chunk acknowledgement. Valid values are encoded and decoded again, while broken
 * input is built by hand and must raise a particular WireError. The error texts are compared as
 * well, so changing their wording breaks these tests.
 */
#include "core/wire_frame.h"

#include <gtest/gtest.h>

#include "core/control_message.h"

namespace tessora {
namespace {

// Builds a header field by field, so that tests can give it a wrong magic, version, kind or
// length. The fixed offset 6 for the length holds only for a four-character magic.
Bytes header(std::string magic, uint8_t version, uint8_t kind, uint32_t length) {
  Bytes h(magic.begin(), magic.end());
  h.push_back(version);
  h.push_back(kind);
  h.resize(h.size() + 4);
  putU32(h.data() + 6, length);
  return h;
}

TEST(WireFrame, JsonFrameCarriesHelloAndHeaderParses) {
  auto hello = ControlMessage::hello({"abc", "测试机", 41789, 41788, "macOS", "1.0.0", std::nullopt});
  auto json = hello.encodeJSON();
  auto encoded = WireFrame{FrameKind::json, json}.encode();
  auto h = WireFrame::parseHeader(ByteView(encoded).first(10));
  EXPECT_EQ(h.kind, FrameKind::json);
  EXPECT_EQ(h.length, json.size());
  EXPECT_EQ(ControlMessage::decodeJSON(ByteView(encoded).subspan(10)), hello);
}

TEST(WireFrame, ParseHeaderRejectsInOrder) {
  struct Case {
    const char* name;
    Bytes input;
    WireError expected;
    const char* text;
  };
  // The length must be exactly ten bytes, and the magic is judged before the version: "XESS" with
  // version 7 reports the magic. 16777217 is one byte over the limit.
  const Case cases[] = {
      {"9 bytes", Bytes(9, 'T'), WireError::truncatedHeader(), "数据头不完整"},
      {"11 bytes", Bytes(11, 'T'), WireError::truncatedHeader(), "数据头不完整"},
      {"bad magic beats bad version", header("XESS", 7, 1, 0), WireError::badMagic(), "协议不匹配，对方可能不是Tessora"},
      {"version 2", header("TESS", 2, 1, 0), WireError::unsupportedVersion(2), "协议版本不支持（2）"},
      {"kind 0", header("TESS", 1, 0, 0), WireError::unknownKind(0), "未知数据包类型（0）"},
      {"kind 6", header("TESS", 1, 6, 0), WireError::unknownKind(6), "未知数据包类型（6）"},
      {"too large", header("TESS", 1, 1, 16777217), WireError::payloadTooLarge(16777217), "数据包过大（16777217 字节）"},
  };
  for (const auto& c : cases) {
    try {
      WireFrame::parseHeader(c.input);
      ADD_FAILURE() << c.name << " parsed";
    } catch (const WireError& e) {
      EXPECT_EQ(e, c.expected) << c.name;
      EXPECT_EQ(e.description(), c.text) << c.name;
    }
  }
}

TEST(WireFrame, LargestPayloadAndEveryKindParse) {
  // The limit itself, 16 MiB, is still allowed.
  EXPECT_EQ(WireFrame::parseHeader(header("TESS", 1, 2, 16777216)).length, 16777216u);
  for (uint8_t k = 1; k <= 5; ++k) EXPECT_EQ(uint8_t(WireFrame::parseHeader(header("TESS", 1, k, 0)).kind), k);
}

TEST(WireFrame, PingAndPongAreBareHeaders) {
  for (auto kind : {FrameKind::ping, FrameKind::pong}) {
    auto e = WireFrame{kind, {}}.encode();
    EXPECT_EQ(e, header("TESS", 1, uint8_t(kind), 0));
  }
}

Bytes pattern(size_t n) {
  Bytes d(n);
  // A period of 255 makes neighbouring blocks of 256 bytes differ, so shifted data would not
  // compare equal.
  for (size_t i = 0; i < n; ++i) d[i] = uint8_t(i % 255);
  return d;
}

TEST(ChunkPacket, RoundTripAndDamagedDigest) {
  ChunkPacket p(3, 9, pattern(4096));
  auto e = p.encode();
  // 4 bytes of file index, 4 of chunk index and 32 of digest come before the 4096 data bytes.
  ASSERT_EQ(e.size(), 4136u);
  auto d = ChunkPacket::decode(e);
  EXPECT_EQ(d.fileIndex, 3u);
  EXPECT_EQ(d.chunkIndex, 9u);
  EXPECT_EQ(d.sha256, p.sha256);
  EXPECT_EQ(d.data, p.data);
  EXPECT_TRUE(d.hashOk());

  // Byte 20 lies inside the digest, which fills bytes 8 to 39, so the data stays intact and only
  // the comparison fails.
  e[20] = uint8_t(~e[20]);
  auto damaged = ChunkPacket::decode(e);  // decoding never verifies
  EXPECT_FALSE(damaged.hashOk());
  EXPECT_FALSE(ChunkPacketView::decode(e).hashOk());
}

TEST(ChunkPacket, ShortPayloadsAndGivenDigest) {
  // 40 bytes are just the fixed part, which makes an empty chunk; one byte less throws.
  EXPECT_TRUE(ChunkPacket::decode(Bytes(40, 0)).data.empty());
  try {
    ChunkPacket::decode(Bytes(39, 0));
    ADD_FAILURE();
  } catch (const WireError& e) {
    EXPECT_EQ(e.description(), "分块数据不完整");
  }
  // A given digest is stored unchecked; a short one is padded when encoded.
  ChunkPacket p(1, 2, bytesOf("xyz"), Bytes{0xAB});
  EXPECT_FALSE(p.hashOk());
  auto e = p.encode();
  EXPECT_EQ(e[8], 0xAB);
  EXPECT_EQ(Bytes(e.begin() + 9, e.begin() + 40), Bytes(31, 0));
}

TEST(ChunkAck, DecodeRules) {
  auto a = ChunkAck::decode(Bytes{0, 0, 0, 1, 0, 0, 0, 2, 1});
  EXPECT_EQ(a, (ChunkAck{1, 2, true}));
  // Any nonzero ninth byte means ok, and bytes after it are ignored.
  EXPECT_TRUE(ChunkAck::decode(Bytes{0, 0, 0, 1, 0, 0, 0, 2, 0x80, 9, 9}).ok);
  EXPECT_FALSE(ChunkAck::decode(Bytes{0, 0, 0, 1, 0, 0, 0, 2, 0}).ok);
  EXPECT_EQ(ChunkAck::decode((ChunkAck{7, 0xFFFFFFFF, true}).encode()), (ChunkAck{7, 0xFFFFFFFF, true}));
  try {
    // Both indexes are present but the ok byte is missing.
    ChunkAck::decode(Bytes(8, 0));
    ADD_FAILURE();
  } catch (const WireError& e) {
    EXPECT_EQ(e.description(), "确认包不完整");
  }
}

}  // namespace
}  // namespace tessora
