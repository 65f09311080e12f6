// The scenarios that move files and texts between the run's two ends.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <exception>
#include <vector>

#include "core/chunk_plan.h"
#include "persist/settings_store.h"
#include "selftest/self_test_run.h"
#include "transfer/recv_session.h"
#include "transfer/transfer_center.h"
#include "core/language.h"

namespace tessora::selftest {

using namespace std::chrono_literals;

void Run::emptyFile() {
  auto file = env_.send / fs::u8path(verbatim("空文件.txt"));
  writeText(file, "");
  onMain([this] { setAutoAccept(true); });
  sendFiles({file});
  waitForFiles(12, {verbatim("空文件.txt")});
  std::error_code ec;
  auto size = fs::file_size(env_.recv / fs::u8path(verbatim("空文件.txt")), ec);
  if (ec || size != 0) fail(N_("空文件收到后不是 0 字节"));
}

void Run::smallAndBig() {
  const std::string note = verbatim("Tessora自检：你好");
  auto small = env_.send / fs::u8path(verbatim("短信.txt"));
  auto big = env_.send / fs::u8path(verbatim("大文件.bin"));
  writeText(small, note);
  writeTestContent(big, 12 * MiB);
  sendFiles({small, big});
  waitForFiles(25, {verbatim("大文件.bin")});
  if (readText(env_.recv / fs::u8path(verbatim("短信.txt"))) != note) fail(N_("小文件内容不一致"));
  // Compared whole: a damaged last chunk must not pass.
  compareFiles(big, env_.recv / fs::u8path(verbatim("大文件.bin")), verbatim("大文件.bin"));
}

void Run::folder() {
  auto album = env_.send / fs::u8path(verbatim("相册"));
  fs::create_directories(album);
  writeText(album / fs::u8path(verbatim("一.jpg")), "a");
  writeText(album / fs::u8path(verbatim("二.jpg")), "bb");
  sendFiles({album});
  waitForFiles(15, {verbatim("相册/一.jpg"), verbatim("相册/二.jpg")});
  compareFiles(album / fs::u8path(verbatim("一.jpg")), env_.recv / fs::u8path(verbatim("相册/一.jpg")), verbatim("一.jpg"));
  compareFiles(album / fs::u8path(verbatim("二.jpg")), env_.recv / fs::u8path(verbatim("相册/二.jpg")), verbatim("二.jpg"));
}

void Run::refuse() {
  const std::string name = verbatim("拒绝我.txt");
  auto file = env_.send / fs::u8path(name);
  writeText(file, "no");
  onMain([this] { setAutoAccept(false); });
  try {
    sendFiles({file});
    waitUntil(8, [this, name] {
      auto& offer = env_.transfers->incoming();
      if (!offer) return false;
      for (auto& f : offer->files)
        if (f.relativePath == name) return true;
      return false;
    });
    onMain([this] {
      if (auto offer = env_.transfers->incoming()) env_.transfers->rejectIncoming(offer->id);
    });
    waitUntil(8, [this, name] {
      auto* row = sendRow(name);
      return row && row->state == TransferState::failed;
    });
  } catch (...) {
    onMain([this] { setAutoAccept(true); });
    throw;
  }
  onMain([this] { setAutoAccept(true); });
  // Refused, so never saved.
  std::error_code ec;
  if (fs::exists(env_.recv / fs::u8path(name), ec)) fail(N_("拒绝的文件不该收下"));
}

void Run::wrongPin() {
  onMain([this] { env_.settings->setPin("4826"); });
  pause(50ms);
  Hello hello{"x", verbatim("闯关"), 1, 1, "macOS", "1.0.0", std::string("1357")};
  WireFrame frame;
  try {
    frame = spawnOnNet(helloExchange(P, hello, 12000ms, 8)).get();
  } catch (...) {
    onMain([this] { env_.settings->setPin(""); });
    throw;
  }
  onMain([this] { env_.settings->setPin(""); });
  bool refused = false;
  try {
    refused = frame.kind == FrameKind::json &&
              ControlMessage::decodeJSON(frame.payload).type() == ControlMessage::Type::reject;
  } catch (const std::exception&) {
  }
  if (!refused) fail(N_("错误口令没有被拦住"));
}

void Run::text() {
  const std::string body = verbatim("你好，这是一段测试文字");
  onMain([this, body] {
    auto& t = *env_.transfers;
    setAutoAccept(true);
    env_.settings->setPin("");
    t.resetDialogs();
    t.sendText(peer(), body);
  });
  waitUntil(8, [this, body] {
    auto& t = env_.transfers->incomingText();
    return t && t->body == body;
  });
  bool copied = onMain([this, body] {
    // What the copy button of the text dialog does.
    auto& clipboard = platform_.platform().clipboard;
    clipboard.clear();
    clipboard.setText(env_.transfers->incomingText()->body);
    bool same = clipboard.text() == body;
    env_.transfers->clearIncomingText();
    return same;
  });
  if (!copied) fail(N_("复制收到的文字失败"));
}

void Run::cancelSend() {
  const std::string name = verbatim("取消.bin");
  auto file = env_.send / fs::u8path(name);
  onMain([this] {
    setAutoAccept(true);
    env_.transfers->resetDialogs();
  });
  writeTestContent(file, 16 * MiB);
  // Cancelled the moment the row shows up: a quick loopback transfer could
  // otherwise finish between two looks.
  auto cancelled = std::make_shared<std::atomic<bool>>(false);
  auto slot = onMain([this, name, cancelled] {
    std::weak_ptr<TransferCenter> engine = env_.transfers->shared_from_this();
    return env_.transfers->itemChanged.connect([this, engine, name, cancelled](const TransferItem& row) {
      if (*cancelled || row.direction != TransferItem::Direction::send || row.title != name) return;
      if (row.state != TransferState::waiting && row.state != TransferState::transferring) return;
      *cancelled = true;
      loop_.post([engine, id = row.id] {
        if (auto t = engine.lock()) t->cancel(id);
      });
    });
  });
  auto disconnect = [this, slot] { onMain([this, slot] { env_.transfers->itemChanged.disconnect(slot); }); };
  try {
    sendFiles({file});
    waitUntil(10, [cancelled] { return cancelled->load(); }, [] { return std::string(N_("取消任务没出现")); });
    waitUntil(8, [this, name] {
      for (auto& r : env_.transfers->items())
        if (r.title.find(name) != std::string::npos && std::string(stateText(r.state)) == verbatim("已取消")) return true;
      return false;
    });
  } catch (...) {
    disconnect();
    throw;
  }
  disconnect();
}

void Run::resume() {
  const std::string name = verbatim("续传.bin");
  const uint64_t size = 8 * MiB;
  onMain([this] { env_.transfers->resetDialogs(); });
  auto source = env_.send / fs::u8path(name);
  writeTestContent(source, size);
  // The receive side as an earlier attempt left it: chunks 0 and 1 on disk.
  try {
    auto plan = ChunkPlan::plan(size);
    auto part = env_.recv / fs::u8path(name + RecvSession::partSuffix);
    auto bits = env_.recv / fs::u8path(name + RecvSession::bitsSuffix);
    int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
    int out = ::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    bool ok = in >= 0 && out >= 0 && ::ftruncate(out, off_t(size)) == 0;
    ChunkBitmap held(plan.chunkCount());
    for (int64_t i : {0, 1}) {
      auto range = plan.byteRange(i);
      std::vector<uint8_t> chunk(range.length());
      ok = ok && ::pread(in, chunk.data(), chunk.size(), off_t(range.lower)) == ssize_t(chunk.size()) &&
           ::pwrite(out, chunk.data(), chunk.size(), off_t(range.lower)) == ssize_t(chunk.size());
      held.insert(i);
    }
    if (in >= 0) ::close(in);
    if (out >= 0 && ::close(out) != 0) ok = false;
    if (!ok) fail(N_("写文件失败"));
    writeText(bits, std::string_view(reinterpret_cast<const char*>(held.bytes().data()), held.bytes().size()));
    // The part file is this sender's (its key), of this very file: only then is it resumed.
    auto key = onMain([this] { return env_.engine->identity().deviceKey().publicKey(); });
    markPartOrigin(part, PeerTrust::principalOf(key), offerOf(source));
  } catch (const std::exception&) {
    fail(N_("写文件失败"));
  }
  auto resumed = std::make_shared<std::atomic<bool>>(false);
  auto slot = onMain([this, name, resumed] {
    return env_.transfers->itemChanged.connect([name, resumed](const TransferItem& row) {
      if (row.direction == TransferItem::Direction::receive && row.title == name && row.detail == verbatim("接着上次继续收"))
        *resumed = true;
    });
  });
  auto disconnect = [this, slot] { onMain([this, slot] { env_.transfers->itemChanged.disconnect(slot); }); };
  try {
    sendFiles({source});
    waitForFiles(20, {name});
  } catch (...) {
    disconnect();
    throw;
  }
  disconnect();
  compareFiles(source, env_.recv / fs::u8path(name), name);
  // Received whole from the start would pass the comparison too.
  if (!*resumed) fail(wireText("{0} 没有接着上次继续收", name));
}

void Run::offlineQueue() {
  auto away = onMain([this] {
    auto p = peer();
    p.lastSeen = Clock::time_point{};
    p.online = false;
    p.favorite = true;
    return p;
  });
  auto waitParked = [this](const std::string& name) {
    std::string id;
    waitUntil(8, [this, name, &id] {
      auto* row = sendRow(name);
      if (!row || row->state != TransferState::waitingPeer) return false;
      id = row->id;
      return true;
    });
    return id;
  };

  const std::string dropped = verbatim("取消排队.txt"), queued = verbatim("排队.txt");
  const std::string queuedText = verbatim("排队等对方上线后发出");
  writeText(env_.send / fs::u8path(dropped), verbatim("不该发出去"));
  sendFiles({env_.send / fs::u8path(dropped)}, away);
  auto droppedId = waitParked(dropped);
  onMain([this, droppedId] { env_.transfers->cancel(droppedId); });

  writeText(env_.send / fs::u8path(queued), queuedText);
  sendFiles({env_.send / fs::u8path(queued)}, away);
  waitParked(queued);

  onMain([this] {
    auto back = peer();
    back.favorite = true;
    env_.transfers->flush(back);
  });
  waitForFiles(12, {queued});
  std::error_code ec;
  if (fs::exists(env_.recv / fs::u8path(dropped), ec)) fail(N_("已取消的排队不该发出去"));
  if (readText(env_.recv / fs::u8path(queued)) != queuedText) fail(N_("排队发出的内容不对"));
}

}  // namespace tessora::selftest
