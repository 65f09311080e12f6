#include "app/headless_app.h"

#include <unistd.h>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/signal_set.hpp>
#include <iostream>
#include <map>
#include <thread>
#include <variant>

#include "app/process_host.h"
#include "booth/store_wifi.h"
#include "core/names.h"
#include "core/port_text.h"
#include "platform/headless_platform.h"
#include "web/qr_code.h"
#include "core/language.h"

namespace tessora {

namespace fs = std::filesystem;

namespace cli {

void usage(std::ostream& out);

namespace {

// What `receive` was asked for on the command line; each counts for this run only.
struct ReceiveOptions {
  std::optional<fs::path> folder;
  std::optional<uint16_t> port;
  std::optional<ReceiveMode> mode;
  std::optional<std::string> relay, publicURL;
  bool storeCode = false;
};

// The options, or the exit status of a command line that is wrong.
std::variant<ReceiveOptions, int> parseReceive(const std::vector<std::string>& args) {
  ReceiveOptions o;
  for (size_t i = 0; i < args.size(); ++i) {
    const auto& a = args[i];
    if (a == "--folder" && i + 1 < args.size()) {
      o.folder = fs::absolute(args[++i]);
    } else if (a == "--port" && i + 1 < args.size()) {
      auto port = parsePort(args[++i], PortFloor::listen);
      if (!port) {
        std::cerr << display(portError(args[i], PortFloor::listen)) << "\n";
        return 2;
      }
      o.port = *port;
    } else if (a == "--accept") {
      o.mode = ReceiveMode::autoAccept;
    } else if (a == "--refuse") {
      o.mode = ReceiveMode::off;
    } else if (a == "--store-code") {
      o.storeCode = true;
    } else if (a == "--relay" && i + 1 < args.size()) {
      o.relay = args[++i];
    } else if (a == "--public" && i + 1 < args.size()) {
      o.publicURL = args[++i];
    } else {
      std::cerr << tr("不认识的选项：{0}\n", a);
      usage(std::cerr);
      return 2;
    }
  }
  return o;
}

// A QR code on the terminal; none when the text does not fit one.
void printQr(const std::string& text, bool asText) {
  try {
    std::cout << terminalQr(asText ? makeTextQr(text) : makeQr(text), 2, isatty(STDOUT_FILENO));
  } catch (const std::exception&) {
  }
}

// Tells the terminal what arrives: offers (asked about when there is a
// terminal to answer), texts, and each receive's start and end. Owns what it
// last told of each row; main loop.
class ReceiveReports {
 public:
  ReceiveReports(AppState& state, MainLoop& loop) : state_(state), loop_(loop), terminal_(isatty(STDIN_FILENO)) {}

  bool terminal() const { return terminal_; }
  // The offer the terminal was asked about: an answer counts for that one only.
  std::optional<std::string> askingFor;

  void follow() {
    auto& c = state_.transfers();
    c.offerArrived.connect([this](const IncomingOffer& offer) { offered(offer); });
    c.textArrived.connect([](const IncomingText& t) {
      if (t.identityChanged) std::cout << display(t.trust) << "\n";
      std::cout << tr("文字来自 {0}：{1}\n", t.peerName, t.body) << std::flush;
    });
    c.itemChanged.connect([this](const TransferItem& row) { rowChanged(row); });
  }

 private:
  void offered(const IncomingOffer& offer) {
    uint64_t total = 0;
    for (auto& f : offer.files) total += f.size;
    std::cout << trn("收到 {1} 的发送请求：{0} 个文件，{2}（请求 {3}）\n", "收到 {1} 的发送请求：{0} 个文件，{2}（请求 {3}）\n",
                     offer.files.size(), offer.peerName, ByteFormat::size(total), offer.id)
              << display(offer.trust) << "\n";
    if (!terminal_) {
      std::cout << tr("没有终端可以询问，已拒收\n") << std::flush;
      return loop_.post([this, id = offer.id] { state_.transfers().rejectIncoming(id); });
    }
    std::cout << tr("收下吗？[y/N]（120 秒内回答）") << std::flush;
    askingFor = offer.id;
  }

  void rowChanged(const TransferItem& row) {
    if (row.direction != TransferItem::Direction::receive) return;
    bool fresh = !last_.count(row.id);
    auto& seen = last_[row.id];
    if (!fresh && seen == row.state) return;
    seen = row.state;
    // By where the row came from: a computer may call itself anything.
    bool web = row.origin != TransferItem::Origin::computer;
    if (web) {
      // Phone and store-code uploads arrive as finished rows.
      if (row.state != TransferState::completed) return;
      std::cout << (row.origin == TransferItem::Origin::phone ? tr("收到手机上传：{0} → {1}\n", row.title, row.localPath.value_or(""))
                                                              : tr("顾客发来：{0} → {1}\n", row.title, row.localPath.value_or("")))
                << std::flush;
    } else if (fresh) {
      std::cout << tr("开始接收 {0} 发来的 {1}（{2}）\n", row.peerName, displayTitle(row.title), ByteFormat::size(row.total));
      if (row.resumed) std::cout << trn("接着上次继续收：已有 {0} 字节\n", "接着上次继续收：已有 {0} 字节\n", row.done);
      std::cout << std::flush;
    } else if (row.state == TransferState::completed) {
      std::cout << tr("接收完成：{0} → {1}\n", displayTitle(row.title), row.localPath.value_or("")) << std::flush;
    } else if (row.state == TransferState::failed) {
      std::cout << tr("接收失败：{0}：{1}\n", displayTitle(row.title), display(row.detail)) << std::flush;
    } else if (row.state == TransferState::cancelled) {
      std::cout << tr("接收取消：{0}：{1}\n", displayTitle(row.title), display(row.detail)) << std::flush;
    }
  }

  AppState& state_;
  MainLoop& loop_;
  bool terminal_;
  std::map<std::string, TransferState> last_;
};

// The address phones open, with its QR code, or why there is none.
void showPhoneAddress(AppState& state, uint16_t peerPort) {
  auto& gateway = state.http();
  if (!gateway.isListening()) {
    std::cout << tr("网页通道启动失败：端口 {0} 用不了，手机暂时连不上\n", peerPort - 1) << std::flush;
    return;
  }
  std::string url = state.phones().inviteURL("127.0.0.1");
  std::cout << tr("手机扫码或打开：{0}\n", url);
  printQr(url, false);
  std::cout << std::flush;
}

// The store code as it changes: its address and QR code (with the Wi-Fi join
// code the first time), its hint and its errors, each said once. Owns what
// it last told; main loop.
class StoreCodeReports {
 public:
  explicit StoreCodeReports(AppState& state) : state_(state) {}
  void follow() {
    state_.store().changed.connect([this] { changed(); });
  }

 private:
  void changed() {
    auto& booth = state_.store();
    auto& settings = state_.settings();
    auto& s = booth.session();
    // Said before the code it brings, so that the new code reads as the answer to it.
    if (booth.notice() != shownNotice_) {
      shownNotice_ = booth.notice();
      if (!shownNotice_.empty()) std::cout << tr("门店码：{0}\n", display(shownNotice_));
    }
    if (s && s->url != shownURL_ && !s->url.empty()) {
      shownURL_ = s->url;
      std::cout << tr("门店码（顾客扫码或打开）：{0}\n", s->url);
      printQr(s->url, true);
      if (!wifiShown_) {
        wifiShown_ = true;
        if (auto wifi = StoreWifi::payload(settings.storeWifiName(), settings.storeWifiPassword())) {
          std::cout << tr("连店里 Wi-Fi（{0}）：\n", settings.storeWifiName());
          printQr(*wifi, true);
        }
      }
    }
    if (booth.reachHint() != shownHint_) {
      shownHint_ = booth.reachHint();
      if (!shownHint_.empty()) std::cout << display(shownHint_) << "\n";
    }
    if (booth.errorText() != shownError_) {
      shownError_ = booth.errorText();
      if (!shownError_.empty()) std::cerr << tr("门店码：{0}\n", display(shownError_));
    }
    std::cout << std::flush;
  }

  AppState& state_;
  std::string shownURL_, shownHint_, shownError_, shownNotice_;
  bool wifiShown_ = false;
};

}  // namespace
int receive(const std::vector<std::string>& args) {
  auto parsed = parseReceive(args);
  if (auto* status = std::get_if<int>(&parsed)) return *status;
  const auto& options = std::get<ReceiveOptions>(parsed);

  // One instance per user: the command line talks to it, not to a second one.
  InstanceClaim claim;
  switch (claim.take()) {
    case InstanceClaim::Outcome::failed:
      return 1;
    case InstanceClaim::Outcome::held:
      std::cerr << tr("Tessora 已经在运行（同一用户只能开一个）。用 tessora send / text / peers / phone / history 通过它操作。\n");
      return alreadyRunningStatus;
    case InstanceClaim::Outcome::taken:
      break;
  }

  asio::io_context mainIo;
  auto keep = asio::make_work_guard(mainIo);
  // Caught from the start: a stop that comes while starting up waits here
  // until the handler below is in place, instead of killing the process.
  asio::signal_set stop(mainIo, SIGINT, SIGTERM, SIGHUP);
  AsioMainLoop loop(mainIo);
  HeadlessPlatform desktop;
  ProcessHost host(claim, loop, desktop.platform());
  auto* state = &host.state();
  auto& settings = state->settings();
  // Options count for this run only; they are not written back.
  if (options.folder) settings.overrideReceiveFolder(*options.folder);
  if (options.port) settings.overridePort(*options.port);
  if (options.mode) settings.overrideReceiveMode(*options.mode);
  if (options.relay) settings.overrideStoreRelayURL(*options.relay);
  if (options.publicURL) settings.overrideStorePublicURL(*options.publicURL);
  uint16_t peerPort = settings.port();

  // `tessora quit`: the same end as Ctrl-C.
  if (!host.openControl({}, [&mainIo] { mainIo.stop(); })) return 1;

  ReceiveReports reports(*state, loop);
  reports.follow();

  host.start();
  auto& discovery = state->discovery();
  if (!discovery.isListening()) {
    std::cerr << display(discovery.statusText()) << "\n";
    return 1;
  }
  std::cout << tr("正在接收：端口 {0}，保存到 {1}\n", peerPort, settings.receiveFolder().string());
  std::cout << tr("电脑名：{0}\n", settings.deviceName()) << std::flush;

  showPhoneAddress(*state, peerPort);

  StoreCodeReports storeReports(*state);
  if (options.storeCode) {
    storeReports.follow();
    loop.post([&] {
      state->openDialog(AppDialog::store);
      if (!state->store().session() && !state->store().opening()) state->store().open();
    });
  }

  // Ctrl-C, a closed terminal or the service manager: close the store code,
  // take the router mapping away, then end.
  stop.async_wait([&](const asio::error_code& ec, int) {
    if (!ec) mainIo.stop();
  });

  // The terminal's reader is a thread of its own, not the engine's pool: it
  // waits on the terminal until that closes, and the process never waits for
  // it. It posts through a gate that closes when the main loop ends.
  auto gate = std::make_shared<LoopGate>(loop);
  if (reports.terminal()) {
    std::thread([gate, state, &askingFor = reports.askingFor] {
      std::string line;
      while (std::getline(std::cin, line)) {
        bool yes = line == "y" || line == "Y" || line == "yes" || line == verbatim("是");
        gate->post([state, &askingFor, yes] {
          auto& t = state->transfers();
          if (!askingFor) return;
          auto id = *askingFor;
          askingFor.reset();
          bool answered = yes ? t.acceptIncoming(id) : t.rejectIncoming(id);
          if (!answered) std::cout << tr("这个发送请求已经结束（超时或对方取消），回答没有用上\n") << std::flush;
        });
      }
    }).detach();
  }
  mainIo.run();
  gate->close();
  if (host.finish()) std::cout << tr("门店码已关闭\n") << std::flush;
  return 0;
}

}  // namespace cli

}  // namespace tessora
