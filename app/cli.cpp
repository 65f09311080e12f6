#include "app/cli.h"

#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/signal_set.hpp>
#include <asio/io_context.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <cstdlib>
#include <iostream>
#include <set>
#include <thread>

#include "core/names.h"
#include "discovery/discovery_service.h"
#include "net/connection.h"
#include "net/main_loop.h"
#include "net/net_context.h"
#include "persist/history_store.h"
#include "persist/settings_store.h"
#include "transfer/transfer_center.h"
#include "booth/booth_hub.h"
#include "booth/port_opener.h"
#include "booth/relay_server.h"
#include "booth/store_booth.h"
#include "booth/store_wifi.h"
#include "web/http_gateway.h"
#include "web/qr_code.h"

namespace tessora::cli {

namespace fs = std::filesystem;

void usage(std::ostream& out) {
  out << "用法：\n"
         "  tessora receive [--folder 目录] [--port 端口] [--accept | --refuse] [--store-code [--relay 网址] [--public 网址]]\n"
         "      接收别的电脑发来的文件和文字。按设置里的接收方式决定是否收下；\n"
         "      --accept 全部自动收下，--refuse 全部拒收，--folder/--port 只对这一次有效，不写回设置。\n"
         "      接收方式为“每次都问我”时在终端上询问（120 秒内回答），没有终端时拒收。\n"
         "      同时在端口减 1 上开网页通道：手机扫终端上的二维码（或打开显示的地址）即可上传和下载。\n"
         "      --store-code 亮门店码：顾客扫码把文件发到接收文件夹（--relay 经中转指路，--public 用这个外网地址，不去试路由器）；\n"
         "      按 Ctrl-C 关码并撤掉路由器上的端口映射。\n"
         "  tessora relay --listen 地址:端口 --public-url 网址\n"
         "      运行门店码中转：给店里电脑发码，把顾客的浏览器转到店里电脑，不经手文件。\n"
         "  tessora send 主机[:端口] 路径...\n"
         "      发送文件和文件夹，显示进度；送达时退出码为 0，失败时非 0。\n"
         "      对方连不上时放入待发队列并继续重试，Ctrl-C 退出后可用 tessora resume 接着发。\n"
         "  tessora text 主机[:端口] 文字\n"
         "      发送一段文字。\n"
         "  tessora peers [--seconds 秒]\n"
         "      在局域网里找几秒（默认 5 秒），列出找到的设备：名字、地址、来源、是否在线。\n"
         "  tessora resume\n"
         "      把待发队列里的发送重新发一遍（按记下的地址），全部结束后退出。\n"
         "  tessora --selftest\n"
         "      运行自检并退出（0 = 通过，1 = 失败）。\n"
         "端口默认取设置里的端口（41789）。\n";
}

namespace {

// The objects every command needs, torn down in order.
struct Engine {
  asio::io_context mainIo;
  // The main loop runs until a command quits it.
  asio::executor_work_guard<asio::io_context::executor_type> keep = asio::make_work_guard(mainIo);
  AsioMainLoop loop{mainIo};
  std::unique_ptr<NetContext> net = std::make_unique<NetContext>(2);
  std::unique_ptr<SettingsStore> settings;
  std::unique_ptr<HistoryStore> history;
  std::shared_ptr<TransferCenter> center;
  int status = 0;

  Engine() {
    settings = std::make_unique<SettingsStore>(SettingsDomain::open(SettingsDomain::standardName), true);
    history = std::make_unique<HistoryStore>();
  }
  void start() {
    TransferConfig config;
    // Test-only knobs for the process tests: slow chunks, quick retries.
    if (const char* d = std::getenv("TESSORA_TEST_CHUNK_DELAY_MS")) {
      int ms = std::atoi(d);
      config.chunkFault = [ms](uint32_t, uint32_t, int, Bytes&) {
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
      };
    }
    if (const char* r = std::getenv("TESSORA_TEST_RETRY_MS")) {
      config.retryInterval = std::chrono::milliseconds(std::atoi(r));
      config.retryThrottle = std::chrono::seconds(0);
    }
    center = TransferCenter::create(loop, *net, *settings, std::move(config));
    center->history = history.get();
  }
  void quit(int code) {
    status = code;
    mainIo.stop();
  }
  ~Engine() {
    net->stop();
    center.reset();
  }
};

bool parseTarget(const std::string& text, uint16_t fallbackPort, std::string& host, uint16_t& port) {
  host = text;
  port = fallbackPort;
  auto colon = text.rfind(':');
  if (colon != std::string::npos && text.find(':') == colon) {
    host = text.substr(0, colon);
    try {
      int p = std::stoi(text.substr(colon + 1));
      if (p <= 0 || p > 65535) return false;
      port = uint16_t(p);
    } catch (...) {
      return false;
    }
  }
  return !host.empty();
}

// HOST[:PORT] of a command, with the settings' port as default; says what is wrong.
bool targetOf(const std::string& arg, Engine& e, std::string& host, uint16_t& port) {
  if (parseTarget(arg, e.settings->port(), host, port)) return true;
  std::cerr << "地址不对：" << arg << "\n";
  return false;
}

PeerDevice manualPeer(const std::string& host, uint16_t port) {
  auto p = PeerDevice::manual(host, port, Clock::now());
  p.online = true;
  return p;
}

// Without discovery, a peer named on the command line (or in the queue) is
// taken as present, so its sends are tried on every retry tick.
void trustPeers(TransferCenter& c) {
  c.livePeer = [&c](const std::string& id) -> std::optional<PeerDevice> {
    for (auto& q : c.sendQueue())
      if (q.peerId == id) {
        auto p = manualPeer(q.host, q.port);
        p.id = id;
        p.name = q.peerName;
        return p;
      }
    return std::nullopt;
  };
}

std::string progressLine(const TransferItem& row) {
  return ByteFormat::size(row.done) + " / " + ByteFormat::size(row.total) + " · " + row.detail;
}

int receive(const std::vector<std::string>& args) {
  Engine e;
  bool storeCode = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const auto& a = args[i];
    if (a == "--folder" && i + 1 < args.size()) {
      e.settings->overrideReceiveFolder(fs::absolute(args[++i]));
    } else if (a == "--port" && i + 1 < args.size()) {
      int p = std::atoi(args[++i].c_str());
      if (p <= 1 || p > 65535) {
        std::cerr << "端口不对：" << args[i] << "\n";
        return 2;
      }
      e.settings->overridePort(uint16_t(p));
    } else if (a == "--accept") {
      e.settings->overrideReceiveMode(ReceiveMode::autoAccept);
    } else if (a == "--refuse") {
      e.settings->overrideReceiveMode(ReceiveMode::off);
    } else if (a == "--store-code") {
      storeCode = true;
    } else if (a == "--relay" && i + 1 < args.size()) {
      e.settings->overrideStoreRelayURL(args[++i]);
    } else if (a == "--public" && i + 1 < args.size()) {
      e.settings->overrideStorePublicURL(args[++i]);
    } else {
      std::cerr << "不认识的选项：" << a << "\n";
      usage(std::cerr);
      return 2;
    }
  }
  e.start();
  auto& c = *e.center;
  uint16_t port = e.settings->port();
  // Discovery owns the listener and keeps this computer findable.
  auto discovery = DiscoveryService::create(e.loop, *e.net, *e.settings,
                                            [&](tcp::socket s) { e.center->handleInbound(std::move(s)); });
  c.onDiscovered = [&](const PeerDevice& p) { discovery->list().upsert(p); };
  c.livePeer = [&](const std::string& id) -> std::optional<PeerDevice> {
    for (auto& p : discovery->peers())
      if (p.id == id) return p;
    return std::nullopt;
  };
  discovery->list().onPeerCameOnline = [&](const PeerDevice& p) { c.flush(p); };
  discovery->start();
  if (!discovery->isListening()) {
    std::cerr << discovery->statusText() << "\n";
    return 1;
  }
  std::cout << "正在接收：端口 " << port << "，保存到 " << e.settings->receiveFolder().string() << "\n" << std::flush;

  // Phones join through the web page on the port below.
  auto gateway = HTTPGateway::create(e.loop, *e.net, *e.settings);
  gateway->onFileSaved = [](const fs::path& p) {
    std::cout << "收到手机上传：" << p.filename().string() << " → " << p.string() << "\n" << std::flush;
  };
  gateway->start();
  if (gateway->isListening()) {
    auto ips = DiscoveryService::computeLocalIPs(true);
    if (ips.empty()) ips = DiscoveryService::computeLocalIPs(false);
    std::string host = ips.empty() ? "127.0.0.1" : ips.front();
    std::string url = "http://" + host + ":" + std::to_string(gateway->listeningPort());
    std::cout << "手机扫码或打开：" << url << "\n";
    try {
      std::cout << terminalQr(makeQr(url), 2, isatty(STDOUT_FILENO));
    } catch (const std::exception&) {
    }
    std::cout << std::flush;
  } else {
    std::cout << "网页通道启动失败：端口 " << (port - 1) << " 用不了，手机暂时连不上\n" << std::flush;
  }

  // The store code: customers drop files in through the same gateway.
  auto hub = std::make_shared<BoothHub>();
  BoothHub::attach(gateway, hub);
  std::shared_ptr<StoreBooth> booth;
  std::string shownURL, shownHint, shownError;
  bool wifiShown = false;
  if (storeCode) {
    booth = StoreBooth::create(e.loop, *e.settings, hub, [] {
      auto ips = DiscoveryService::computeLocalIPs(true);
      return ips.empty() ? DiscoveryService::computeLocalIPs(false) : ips;
    });
    gateway->onBoothSaved = [&booth](const fs::path& p) {
      if (booth) booth->noteIncoming(p);
      std::cout << "顾客发来：" << p.filename().string() << " → " << p.string() << "\n" << std::flush;
    };
    booth->changed.connect([&] {
      auto& s = booth->session();
      if (s && s->url != shownURL && !s->url.empty()) {
        shownURL = s->url;
        std::cout << "门店码（顾客扫码或打开）：" << s->url << "\n";
        try {
          std::cout << terminalQr(makeTextQr(s->url), 2, isatty(STDOUT_FILENO));
        } catch (const std::exception&) {
        }
        if (!wifiShown) {
          wifiShown = true;
          if (auto wifi = StoreWifi::payload(e.settings->storeWifiName(), e.settings->storeWifiPassword())) {
            std::cout << "连店里 Wi-Fi（" << e.settings->storeWifiName() << "）：\n";
            try {
              std::cout << terminalQr(makeTextQr(*wifi), 2, isatty(STDOUT_FILENO));
            } catch (const std::exception&) {
            }
          }
        }
      }
      if (booth->reachHint() != shownHint) {
        shownHint = booth->reachHint();
        if (!shownHint.empty()) std::cout << shownHint << "\n";
      }
      if (booth->errorText() != shownError) {
        shownError = booth->errorText();
        if (!shownError.empty()) std::cerr << "门店码：" << shownError << "\n";
      }
      std::cout << std::flush;
    });
    e.loop.post([&] { booth->open(); });
  }
  // Ctrl-C (or a closed terminal) closes the code and takes the router
  // mapping away before the end.
  asio::signal_set stop(e.mainIo, SIGINT, SIGTERM, SIGHUP);
  stop.async_wait([&](const asio::error_code& ec, int) {
    if (ec) return;
    if (auto m = PortOpener::lastMapping())
      PortOpener::soap(m->control, m->service, "DeletePortMapping",
                       {{"NewRemoteHost", ""}, {"NewExternalPort", std::to_string(m->port)}, {"NewProtocol", "TCP"}});
    if (booth) {
      booth->close();
      booth->waitForFarewells(std::chrono::seconds(5));
      std::cout << "门店码已关闭\n" << std::flush;
    }
    e.quit(0);
  });

  bool terminal = isatty(STDIN_FILENO);
  std::atomic<bool> asking{false};
  c.offerArrived.connect([&](const IncomingOffer& offer) {
    uint64_t total = 0;
    for (auto& f : offer.files) total += f.size;
    std::cout << "收到 " << offer.peerName << " 的发送请求：" << offer.files.size() << " 个文件，"
              << ByteFormat::size(total) << "\n";
    if (!terminal) {
      std::cout << "没有终端可以询问，已拒收\n" << std::flush;
      return e.loop.post([&] { e.center->rejectIncoming(); });
    }
    std::cout << "收下吗？[y/N]（120 秒内回答）" << std::flush;
    asking = true;
  });
  if (terminal) {
    // Answers come from a reader thread; the engine only sees them on the main loop.
    std::thread([&] {
      std::string line;
      while (std::getline(std::cin, line)) {
        bool yes = line == "y" || line == "Y" || line == "yes" || line == "是";
        e.loop.post([&, yes] {
          if (!asking || !e.center->incoming()) return;
          asking = false;
          yes ? e.center->acceptIncoming() : e.center->rejectIncoming();
        });
      }
    }).detach();
  }
  c.textArrived.connect([](const IncomingText& t) {
    std::cout << "文字来自 " << t.peerName << "：" << t.body << "\n" << std::flush;
  });
  std::map<std::string, TransferState> last;
  c.itemChanged.connect([&](const TransferItem& row) {
    if (row.direction != TransferItem::Direction::receive) return;
    bool fresh = !last.count(row.id);
    auto& seen = last[row.id];
    if (!fresh && seen == row.state) return;
    seen = row.state;
    if (fresh) {
      std::cout << "开始接收 " << row.peerName << " 发来的 " << row.title << "（" << ByteFormat::size(row.total) << "）\n";
      if (row.detail == "接着上次继续收") std::cout << "接着上次继续收：已有 " << row.done << " 字节\n";
      std::cout << std::flush;
    } else if (row.state == TransferState::completed) {
      std::cout << "接收完成：" << row.title << " → " << row.localPath.value_or("") << "\n" << std::flush;
    } else if (row.state == TransferState::failed) {
      std::cout << "接收失败：" << row.title << "：" << row.detail << "\n" << std::flush;
    } else if (row.state == TransferState::cancelled) {
      std::cout << "接收取消：" << row.title << "：" << row.detail << "\n" << std::flush;
    }
  });
  e.mainIo.run();
  return e.status;
}

int sendFiles(const std::vector<std::string>& args) {
  if (args.size() < 2) {
    usage(std::cerr);
    return 2;
  }
  Engine e;
  std::string host;
  uint16_t port;
  if (!targetOf(args[0], e, host, port)) return 2;
  std::vector<fs::path> paths;
  for (size_t i = 1; i < args.size(); ++i) paths.push_back(fs::absolute(args[i]));
  e.start();
  auto& c = *e.center;
  trustPeers(c);
  auto peer = manualPeer(host, port);
  // Sends parked by earlier runs come along (and are retried too): the queue
  // file is written whole, so starting from nothing would drop them.
  c.restoreQueue();
  std::set<std::string> earlier;
  for (auto& q : c.sendQueue()) earlier.insert(q.itemId);
  std::string ours;
  bool parkedSaid = false;
  auto lastPrint = std::chrono::steady_clock::time_point{};
  c.itemChanged.connect([&](const TransferItem& row) {
    if (row.direction != TransferItem::Direction::send || earlier.count(row.id)) return;
    if (ours.empty()) ours = row.id;
    if (row.id != ours) return;
    switch (row.state) {
      case TransferState::completed:
        std::cout << "\r\033[K已送达：" << row.title << "（" << ByteFormat::size(row.total) << "）\n" << std::flush;
        return e.quit(0);
      case TransferState::failed:
        std::cout << "\n";
        std::cerr << "发送失败：" << row.detail << "\n";
        return e.quit(1);
      case TransferState::cancelled:
        std::cerr << "已取消\n";
        return e.quit(1);
      case TransferState::waitingPeer:
        if (!parkedSaid)
          std::cout << "\n对方暂时连不上（已送达 " << row.done << " 字节），已放入待发队列，会自动接着传（已传过的部分会跳过）。"
                       "按 Ctrl-C 退出，之后运行 tessora resume 继续。\n"
                    << std::flush;
        parkedSaid = true;
        return;
      default: {
        parkedSaid = false;
        auto now = std::chrono::steady_clock::now();
        if (now - lastPrint < std::chrono::milliseconds(200)) return;
        lastPrint = now;
        std::cout << "\r\033[K" << row.title << "：" << progressLine(row) << std::flush;
      }
    }
  });
  c.startRetryTimer();
  e.loop.post([&] { c.send(peer, paths, c.ownDeviceId(), e.settings->deviceName()); });
  e.mainIo.run();
  return e.status;
}

int sendText(const std::vector<std::string>& args) {
  if (args.size() != 2) {
    usage(std::cerr);
    return 2;
  }
  Engine e;
  std::string host;
  uint16_t port;
  if (!targetOf(args[0], e, host, port)) return 2;
  e.start();
  auto& c = *e.center;
  c.onTextDone = [&](bool ok, const std::string& error) {
    if (ok) {
      std::cout << "已发出\n";
      return e.quit(0);
    }
    std::cerr << "文字没发出去：" << error << "\n";
    e.quit(1);
  };
  // A text that cannot be delivered now is not parked here: there is no process left to retry it.
  e.loop.post([&] {
    auto peer = manualPeer(host, port);
    c.sendText(peer, args[1], c.ownDeviceId(), e.settings->deviceName());
  });
  e.mainIo.run();
  return e.status;
}

int peers(const std::vector<std::string>& args) {
  double seconds = 5;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--seconds" && i + 1 < args.size()) seconds = std::atof(args[++i].c_str());
  }
  Engine e;
  // Listing needs no listener of its own: a second one may run beside `receive`.
  DiscoveryConfig config;
  config.listen = false;
  auto discovery = DiscoveryService::create(e.loop, *e.net, *e.settings, [](tcp::socket) {}, config);
  // When each device was first heard of, for the listing.
  auto started = std::chrono::steady_clock::now();
  std::map<std::string, double> firstSeen;
  discovery->changed.connect([&] {
    for (auto& p : discovery->peers())
      if (!firstSeen.count(p.id))
        firstSeen[p.id] = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  });
  discovery->start();
  e.loop.postAfter(std::chrono::milliseconds(int(seconds * 1000)), [&] { e.quit(0); });
  e.mainIo.run();
  auto now = Clock::now();
  std::cout << discovery->statusText() << "\n";
  if (auto t = discovery->lastScanSeconds()) std::cout << "上次扫描局域网用时 " << *t << " 秒\n";
  for (auto& p : discovery->peers()) {
    char seen[32];
    std::snprintf(seen, sizeof seen, "%.2f", firstSeen.count(p.id) ? firstSeen[p.id] : 0.0);
    std::cout << p.name << "\t" << p.host << ":" << p.port << "\t" << p.via << "\t"
              << (p.isOnline(now) ? "在线" : "离线") << "\t" << p.id << "\t" << seen << " 秒\n";
  }
  discovery->stop();
  return 0;
}

int resume() {
  Engine e;
  e.start();
  auto& c = *e.center;
  trustPeers(c);
  c.restoreQueue();
  if (c.sendQueue().empty()) {
    std::cout << "待发队列是空的\n";
    return 0;
  }
  std::cout << "待发队列里有 " << c.sendQueue().size() << " 项，开始重发\n" << std::flush;
  int failures = 0;
  c.senderId = c.ownDeviceId();
  c.senderName = e.settings->deviceName();
  c.itemChanged.connect([&](const TransferItem& row) {
    if (row.state == TransferState::completed) std::cout << "已送达：" << row.title << "\n" << std::flush;
    if (row.state == TransferState::failed || row.state == TransferState::cancelled) {
      ++failures;
      std::cerr << "发送失败：" << row.title << "：" << row.detail << "\n";
    }
  });
  // Done once every queued send has been delivered or has failed for good.
  auto watch = e.loop.every(std::chrono::milliseconds(100), [&] {
    if (c.sendQueue().empty()) e.quit(failures ? 1 : 0);
  });
  c.startRetryTimer();
  e.loop.post([&] {
    for (auto& q : std::vector<QueuedSend>(c.sendQueue())) {
      auto p = c.livePeer(q.peerId);
      if (p) c.flush(*p);
    }
  });
  e.mainIo.run();
  return e.status;
}

}  // namespace

int run(const std::vector<std::string>& args) {
  if (args.empty()) {
    usage(std::cerr);
    return 2;
  }
  std::vector<std::string> rest(args.begin() + 1, args.end());
  const auto& cmd = args[0];
  if (cmd == "receive") return receive(rest);
  if (cmd == "send") return sendFiles(rest);
  if (cmd == "text") return sendText(rest);
  if (cmd == "resume") return resume();
  if (cmd == "peers") return peers(rest);
  if (cmd == "relay") return runRelay(rest);
  if (cmd == "--help" || cmd == "-h" || cmd == "help") {
    usage(std::cout);
    return 0;
  }
  std::cerr << "不认识的命令：" << cmd << "\n";
  usage(std::cerr);
  return 2;
}

}  // namespace tessora::cli
