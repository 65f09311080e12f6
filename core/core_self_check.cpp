#include "core/core_self_check.h"

#include <filesystem>
#include <system_error>

#include "core/checksum.h"
#include "core/chunk_plan.h"
#include "core/control_message.h"
#include "core/discovery_packet.h"
#include "core/names.h"
#include "core/wire_frame.h"
#include "core/language.h"

namespace tessora {

namespace {
void require(bool ok, const char* message) {
  if (!ok) throw WireError::protocolViolation(message);
}

// Hashes the received data again and compares it with the digest the packet carries.
bool digestMatches(const ChunkPacket& p) {
  auto d = Checksum::sha256(p.data);
  return Bytes(d.begin(), d.end()) == p.sha256;
}
}  // namespace

void CoreSelfCheck::run() {
  Hello hello{"abc", verbatim("测试机"), 41789, 41788, "macOS", "1.0.0", std::nullopt};
  auto json = ControlMessage::hello(hello).encodeJSON();
  auto frame = WireFrame{FrameKind::json, json}.encode();
  auto header = WireFrame::parseHeader(ByteView(frame).first(WireFrame::headerSize));
  require(header.kind == FrameKind::json && header.length == json.size(), N_("协议自检失败：帧头"));

  auto decoded = ControlMessage::decodeJSON(ByteView(frame).subspan(WireFrame::headerSize));
  require(decoded == ControlMessage::hello(hello), N_("协议自检失败：握手编解码"));

  Bytes data(4096);
  for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i % 255);
  ChunkPacket packet(3, 9, data);
  auto back = ChunkPacket::decode(packet.encode());
  require(digestMatches(back) && back.data == data, N_("协议自检失败：分块校验"));

  auto damaged = packet.encode();
  damaged[20] = uint8_t(~damaged[20]);
  require(!digestMatches(ChunkPacket::decode(damaged)), N_("协议自检失败：损坏检测"));

  require(Checksum::sha256(Bytes{}).size() == 32, N_("协议自检失败：SHA-256"));

  const uint8_t bits[] = {0xFF, 0x03};
  require(ChunkBitmap(10, bits).receivedCount() == 10, N_("协议自检失败：位图"));

  require(!PathGuard::sanitizeRelativePath("../etc/passwd"), N_("协议自检失败：路径穿越"));
  auto chinese = PathGuard::sanitizeRelativePath(verbatim("相册/夕阳.JPG"));
  require(chinese && *chinese == verbatim("相册/夕阳.JPG"), N_("协议自检失败：中文路径"));

  Bytes ackBytes(9);
  putU32(ackBytes.data(), 1);
  putU32(ackBytes.data() + 4, 2);
  ackBytes[8] = 1;
  auto ack = ChunkAck::decode(ackBytes);
  require(ack.ok && ack.chunkIndex == 2, N_("协议自检失败：确认包"));

  DiscoveryPacket dp(1, "id1", verbatim("客厅电脑"), 41789, 41788, "macOS");
  auto written = dp.encode();
  auto read = written ? DiscoveryPacket::decode(*written) : std::nullopt;
  require(read && *read == dp, N_("协议自检失败：发现包"));

  require(ByteFormat::size(1536) == "1.5 KB", N_("协议自检失败：大小显示"));
  require(PathGuard::sanitizeFileName("a/b:c") == "a_b_c", N_("协议自检失败：文件名清理"));
  require(MeetCode::of("b-id", "a-id") == MeetCode::of("a-id", "b-id"), N_("协议自检失败：见面码"));
  require(MeetCode::of("a-id", "b-id").size() == 4, N_("协议自检失败：见面码位数"));

  auto folder = std::filesystem::temp_directory_path() / makeUUID();
  auto target = PathGuard::uniquePath(folder, verbatim("相册/夕阳.JPG"));
  std::error_code ec;
  bool ok = target.filename() == verbatim("夕阳.JPG");
  std::filesystem::remove_all(folder, ec);
  require(ok, N_("协议自检失败：子目录保存路径"));
}

}  // namespace tessora
