#include "app/cli.h"

#include "app/control_channel.h"
#include "app/headless_app.h"

#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/signal_set.hpp>
#include <asio/io_context.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <ctime>
#include <cstdlib>
#include <iostream>
#include <set>
#include <thread>

#include "core/names.h"
#include "core/phase_trace.h"
#include "web/qr_code.h"
#include "discovery/discovery_service.h"
#include "net/connection.h"
#include "net/main_loop.h"
#include "net/net_context.h"
#include "persist/history_store.h"
#include "persist/settings_store.h"
#include "transfer/transfer_center.h"
#include "engine/engine.h"
#include "booth/booth_hub.h"
#include "booth/port_opener.h"
#include "relay/relay_main.h"
#include "booth/store_booth.h"
#include "booth/store_wifi.h"
#include "web/http_gateway.h"
#include "web/qr_code.h"

namespace tessora::cli {

namespace fs = std::filesystem;

void usage(std::ostream& out) {
  out << "用法：\n"
         "  tessora\n"
         "      启动 Tessora：有图形桌面时打开窗口（已在运行就把窗口调到前面），没有时就是 tessora receive。\n"
         "  tessora receive [--folder 目录] [--port 端口] [--accept | --refuse] [--store-code [--relay 网址] [--public 网址]]\n"
         "      在后台运行 Tessora：让附近的电脑找到这台，接收文件和文字，按设置里的接收方式决定是否收下；\n"
         "      --accept 全部自动收下，--refuse 全部拒收，--folder/--port 只对这一次有效，不写回设置。\n"
         "      接收方式为“每次都问我”时在终端上询问（120 秒内回答），没有终端时拒收。\n"
         "      同时在端口减 1 上开网页通道：手机扫终端上的二维码（或打开显示的地址）即可上传和下载。\n"
         "      --store-code 亮门店码：顾客扫码把文件发到接收文件夹（--relay 经中转指路，--public 用这个外网地址，不去试路由器）；\n"
         "      按 Ctrl-C 关码并撤掉路由器上的端口映射。\n"
         "      同一用户只运行一个；它运行时，下面的 send、text、peers、resume、phone、history 都交给它去做\n"
         "      （同一个待发队列、同一份收发记录、同一个设备列表）。\n"
         "  tessora send 主机[:端口] 路径...\n"
         "      发送文件和文件夹，显示进度；送达时退出码为 0，失败时非 0。\n"
         "      对方连不上时放入待发队列并继续重试，Ctrl-C 退出后可用 tessora resume 接着发。\n"
         "      有 Tessora 在运行时由它发送：Ctrl-C 只是不再看进度，发送会继续。\n"
         "      退出码 3：还没送达，但已留在待发队列里，之后会接着发。\n"
         "  tessora text 主机[:端口] 文字\n"
         "      发送一段文字；对方连不上时放入待发队列（退出码 3）。\n"
         "  tessora peers [--seconds 秒]\n"
         "      在局域网里找几秒（默认 5 秒），列出找到的设备：名字、地址、来源、是否在线。\n"
         "  tessora peers --add 主机[:端口] | tessora peers --remove 主机[:端口]|设备编号\n"
         "      在正在运行的 Tessora 的设备列表里添加或移除一个地址（IPv6 写成 [::1]:端口）。\n"
         "      添加的地址一直留着，直到移除；对方第一次连上后，这一项就是那台设备。\n"
         "  tessora resume\n"
         "      把待发队列里的发送重新发一遍（按记下的地址），全部结束后退出。\n"
         "  tessora phone 路径... | tessora phone --text 文字 | tessora phone --new-link\n"
         "      把文件（文件夹打包）或一段文字放到手机网页上，等手机来取（需要 tessora receive 在运行）。\n"
         "      --new-link 换一个手机地址：旧地址作废，已连过的手机要重新扫码。\n"
         "  tessora history\n"
         "      列出最近的收发记录。\n"
         "  tessora relay --listen 地址:端口 --public-url 网址 [--behind-proxy]\n"
         "      运行门店码中转：给店里电脑发码，把顾客的浏览器转到店里电脑，不经手文件。\n"
         "      --behind-proxy 在本机 TLS 代理（如 nginx）后面运行：只听 127.0.0.1 或 [::1]，\n"
         "      客户地址取自代理加上的 X-Forwarded-For（见 README）。\n"
         "  tessora 路径...\n"
         "      打开窗口（已在运行就用那个窗口），带着这些文件，等你在窗口里选一台设备再发。\n"
         "  tessora pick\n"
         "      打开窗口和选文件的对话框，选好的文件等你在窗口里选一台设备再发。\n"
         "  tessora quit\n"
         "      让正在运行的 Tessora 退出（窗口或后台的都行）。\n"
         "  tessora --selftest\n"
         "      运行自检并退出（0 = 通过，1 = 失败）。\n"
         "端口默认取设置里的端口（41789）。\n"
         "登录后自动在后台运行（systemd 用户服务）：\n"
         "  mkdir -p ~/.config/systemd/user && cp tessora.service ~/.config/systemd/user/\n"
         "  systemctl --user enable --now tessora.service\n"
         "  （装好的 Tessora 已带这个文件：systemctl --user enable --now tessora.service 即可；\n"
         "   tessora.service 在源码的 app/ 目录里，tessora 须在 PATH 中。）\n";
}

namespace {

// A command's own engine when no Tessora runs: its main loop runs until
// the command quits it. Only what a command starts runs; nothing listens.
struct Standalone {
  asio::io_context mainIo;
  asio::executor_work_guard<asio::io_context::executor_type> keep = asio::make_work_guard(mainIo);
  AsioMainLoop loop{mainIo};
  std::unique_ptr<NetContext> net = std::make_unique<NetContext>(2);
  std::shared_ptr<Engine> engine;
  int status = 0;

  Standalone() {
    EngineConfig config;
    config.transfer = transferConfigFromEnvironment();
    // Listing needs no listener of its own: a second one may run beside `receive`.
    config.discovery.listen = false;
    engine = Engine::create(loop, *net, nullptr, std::move(config));
  }
  SettingsStore& settings() { return engine->settings(); }
  TransferCenter& center() { return engine->transfers(); }
  void quit(int code) {
    status = code;
    mainIo.stop();
  }
  ~Standalone() {
    net->stop();
    engine.reset();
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
bool targetOf(const std::string& arg, Standalone& e, std::string& host, uint16_t& port) {
  if (parseTarget(arg, e.settings().port(), host, port)) return true;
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

int sendFiles(const std::vector<std::string>& args) {
  if (args.size() < 2) {
    usage(std::cerr);
    return 2;
  }
  PhaseTrace::mark("send", "start");
  Standalone e;
  std::string host;
  uint16_t port;
  if (!targetOf(args[0], e, host, port)) return 2;
  std::vector<fs::path> paths;
  for (size_t i = 1; i < args.size(); ++i) paths.push_back(fs::absolute(args[i]));
  auto& c = e.center();
  trustPeers(c);
  auto peer = manualPeer(host, port);
  // Sends parked by earlier runs come along (and are retried too): the queue
  // file is written whole, so starting from nothing would drop them.
  c.restoreQueue();
  std::set<std::string> earlier;
  for (auto& q : c.sendQueue()) earlier.insert(q.itemId);
  std::string ours;
  std::string parkedSaid;  // the parked row's text last told
  auto lastPrint = std::chrono::steady_clock::time_point{};
  c.itemChanged.connect([&](const TransferItem& row) {
    if (row.direction != TransferItem::Direction::send || earlier.count(row.id)) return;
    if (ours.empty()) ours = row.id;
    if (row.id != ours) return;
    switch (row.state) {
      case TransferState::completed:
        PhaseTrace::mark("send", "shown");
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
        // Said again when the reason changes (busy, then reachable no more).
        if (parkedSaid != row.detail) {
          if (row.detail == TransferCenter::parkedDetail)
            std::cout << "\n对方暂时连不上（已送达 " << row.done << " 字节），已放入待发队列，会自动接着传（已传过的部分会跳过）。"
                         "按 Ctrl-C 退出，之后运行 tessora resume 继续。\n";
          else
            std::cout << "\n" << row.detail << "（已放入待发队列；按 Ctrl-C 退出，之后运行 tessora resume 继续）\n";
          std::cout << std::flush;
        }
        parkedSaid = row.detail;
        return;
      default: {
        parkedSaid.clear();
        auto now = std::chrono::steady_clock::now();
        if (now - lastPrint < std::chrono::milliseconds(200)) return;
        lastPrint = now;
        std::cout << "\r\033[K" << row.title << "：" << progressLine(row) << std::flush;
      }
    }
  });
  c.startRetryTimer();
  e.loop.post([&] { c.send(peer, paths); });
  e.mainIo.run();
  return e.status;
}

int sendText(const std::vector<std::string>& args) {
  if (args.size() != 2) {
    usage(std::cerr);
    return 2;
  }
  Standalone e;
  std::string host;
  uint16_t port;
  if (!targetOf(args[0], e, host, port)) return 2;
  auto& c = e.center();
  auto done = [&](TransferCenter::TextOutcome outcome, const std::string& error, const std::string&) {
    switch (outcome) {
      case TransferCenter::TextOutcome::delivered:
        std::cout << "已发出\n";
        return e.quit(0);
      case TransferCenter::TextOutcome::parked:
        // Kept in the queue file: a later receive or resume sends it.
        std::cout << "对方暂时连不上（" << error << "），文字已放入待发队列：运行 tessora receive 或 tessora resume 时发出\n";
        return e.quit(queuedStatus);
      case TransferCenter::TextOutcome::failed:
        std::cerr << "文字没发出去：" << error << "\n";
        return e.quit(1);
    }
  };
  e.loop.post([&] {
    auto peer = manualPeer(host, port);
    c.sendText(peer, args[1], done);
  });
  e.mainIo.run();
  return e.status;
}

int peers(const std::vector<std::string>& args) {
  double seconds = 5;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--seconds" && i + 1 < args.size()) seconds = std::atof(args[++i].c_str());
  }
  Standalone e;
  auto* discovery = &e.engine->discovery();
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
  Standalone e;
  auto& c = e.center();
  trustPeers(c);
  c.restoreQueue();
  if (c.sendQueue().empty()) {
    std::cout << "待发队列是空的\n";
    return 0;
  }
  std::cout << "待发队列里有 " << c.sendQueue().size() << " 项，开始重发\n" << std::flush;
  int failures = 0;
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


// ---- through the running instance ----

// The running instance's socket, when one answers there.
// An instance still starting (lock taken, socket not yet open) is waited for.
std::optional<fs::path> instanceSocket() { return ControlPaths::awaitRunningSocket(std::chrono::seconds(20)); }

// How long a question to the instance may take (sends and texts are not bounded).
constexpr std::chrono::seconds askLimit{30};

uint16_t standardPort() {
  auto port = SettingsDomain::open(SettingsDomain::standardName)->integer("port");
  return port && *port > 1 && *port <= 65535 ? uint16_t(*port) : SettingsStore::defaultPort;
}

std::string rowLine(const Json& row) {
  return row.value("title", "") + "：" + ByteFormat::size(row.value("bytes", uint64_t(0))) + " / " +
         ByteFormat::size(row.value("total", uint64_t(0))) + " · " + row.value("detail", "");
}

int sendViaInstance(const fs::path& socket, const std::vector<std::string>& args) {
  std::string host;
  uint16_t port;
  if (!parseTarget(args[0], standardPort(), host, port)) {
    std::cerr << "地址不对：" << args[0] << "\n";
    return 2;
  }
  Json paths = Json::array();
  for (size_t i = 1; i < args.size(); ++i) paths.push_back(fs::absolute(args[i]).string());
  bool parkedSaid = false;
  std::cout << "由正在运行的 Tessora 发送（按 Ctrl-C 只是不再看进度，发送会继续）\n" << std::flush;
  auto answer = ControlClient::call(socket, Json{{"cmd", "send"}, {"host", host}, {"port", port}, {"paths", paths}},
                                    [&](const Json& line) {
                                      auto event = line.value("event", "");
                                      const Json row = line.value("row", Json::object());
                                      if (event == "parked" && !parkedSaid) {
                                        parkedSaid = true;
                                        auto detail = row.value("detail", "");
                                        if (detail.empty() || detail == TransferCenter::parkedDetail)
                                          std::cout << "\n对方暂时连不上（已送达 " << row.value("bytes", uint64_t(0))
                                                    << " 字节），已放入待发队列，正在运行的 Tessora 会自动接着传（已传过的部分会跳过）。"
                                                       "按 Ctrl-C 只是不再看进度。\n";
                                        else
                                          std::cout << "\n" << detail << "（已放入待发队列，正在运行的 Tessora 会接着发）\n";
                                        std::cout << std::flush;
                                      } else if (event == "progress") {
                                        parkedSaid = false;
                                        std::cout << "\r\033[K" << rowLine(row) << std::flush;
                                      }
                                    });
  if (!answer) return 1;
  if (answer->value("ok", false)) {
    std::cout << "\r\033[K已送达：" << answer->value("title", "") << "（"
              << ByteFormat::size(answer->value("total", uint64_t(0))) << "）\n";
    return 0;
  }
  std::cout << "\n";
  auto error = answer->value("error", "");
  if (answer->value("interrupted", false)) {
    // The instance stopped before it could tell: the send is still in its queue.
    std::cerr << error << "：这次发送还在待发队列里，Tessora 下次运行或 tessora resume 时接着发（已传过的部分会跳过）\n";
    return queuedStatus;
  }
  std::cerr << (answer->value("cancelled", false) ? error : "发送失败：" + error) << "\n";
  return 1;
}

int textViaInstance(const fs::path& socket, const std::vector<std::string>& args) {
  std::string host;
  uint16_t port;
  if (!parseTarget(args[0], standardPort(), host, port)) {
    std::cerr << "地址不对：" << args[0] << "\n";
    return 2;
  }
  auto answer = ControlClient::call(socket, Json{{"cmd", "text"}, {"host", host}, {"port", port}, {"text", args[1]}}, {});
  if (!answer) return 1;
  if (answer->value("ok", false)) {
    if (answer->value("queued", false)) {
      std::cout << "对方暂时连不上，文字已放入待发队列，对方上线后由正在运行的 Tessora 发出\n";
      return queuedStatus;
    }
    std::cout << "已发出\n";
    return 0;
  }
  if (answer->value("interrupted", false)) {
    std::cerr << answer->value("error", "") << "：不知道文字发出没有\n";
    return 1;
  }
  std::cerr << "文字没发出去：" << answer->value("error", "") << "\n";
  return 1;
}

int peersViaInstance(const fs::path& socket, double seconds) {
  auto answer = ControlClient::call(socket, Json{{"cmd", "peers"}, {"seconds", seconds}}, {}, askLimit + std::chrono::seconds(int(std::min(seconds, 60.0))));
  if (!answer || !answer->value("ok", false)) {
    std::cerr << "列不出设备：" << (answer ? answer->value("error", "") : "") << "\n";
    return 1;
  }
  std::cout << answer->value("status", "") << "\n";
  if (answer->contains("lastScanSeconds")) std::cout << "上次扫描局域网用时 " << (*answer)["lastScanSeconds"].get<double>() << " 秒\n";
  for (auto& p : answer->value("peers", Json::array())) {
    char seen[48];
    std::snprintf(seen, sizeof seen, "%.2f 秒前", p.value("seenSecondsAgo", 0.0));
    if (!p.contains("seenSecondsAgo")) std::snprintf(seen, sizeof seen, "从未连上");
    std::string state = p.value("state", p.value("online", false) ? "在线" : "离线");
    std::cout << p.value("name", "") << "\t" << PeerDevice::addressText(p.value("host", ""), p.value("port", 0)) << "\t"
              << p.value("via", "") << "\t" << state << "\t" << p.value("id", "") << "\t" << seen << "\n";
  }
  return 0;
}

// HOST[:PORT], with an IPv6 host in brackets ("[::1]:46100"); a bare IPv6
// address takes the default port. Says what is wrong in `error`.
bool parseAddress(const std::string& raw, uint16_t fallbackPort, std::string& host, uint16_t& port, std::string& error) {
  auto b = raw.find_first_not_of(" \t");
  auto e = raw.find_last_not_of(" \t");
  std::string text = b == std::string::npos ? "" : raw.substr(b, e - b + 1);
  port = fallbackPort;
  if (text.empty()) {
    error = "地址是空的：请写成 主机[:端口]，例如 192.168.1.20:41789";
    return false;
  }
  std::string portText;
  bool hasPort = false;
  if (text.front() == '[') {
    auto close = text.find(']');
    if (close == std::string::npos) {
      error = "地址不对：" + text + "（IPv6 地址要写成 [::1]:端口）";
      return false;
    }
    host = text.substr(1, close - 1);
    auto rest = text.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') {
        error = "地址不对：" + text + "（IPv6 地址要写成 [::1]:端口）";
        return false;
      }
      hasPort = true;
      portText = rest.substr(1);
    }
  } else if (auto colon = text.find(':'); colon != std::string::npos && text.find(':', colon + 1) == std::string::npos) {
    host = text.substr(0, colon);
    hasPort = true;
    portText = text.substr(colon + 1);
  } else {
    host = text;  // no port, or a bare IPv6 address
  }
  if (host.empty()) {
    error = "主机是空的：" + text;
    return false;
  }
  if (host.find_first_of(" \t\r\n/[]") != std::string::npos || host.size() > 255) {
    error = "主机不对：" + host;
    return false;
  }
  if (hasPort) {
    bool digits = !portText.empty() && portText.size() <= 5 &&
                  portText.find_first_not_of("0123456789") == std::string::npos;
    long value = digits ? std::stol(portText) : 0;
    if (!digits || value < 1 || value > 65535) {
      error = "端口不对：" + (portText.empty() ? std::string("（空）") : portText) + "，应为 1 到 65535 的数字";
      return false;
    }
    port = uint16_t(value);
  }
  return true;
}

// `peers --add` and `peers --remove`: only the running instance keeps the list.
int editPeers(const std::string& option, const std::string& target) {
  std::string host, error;
  uint16_t port = 0;
  bool isAddress = parseAddress(target, standardPort(), host, port, error);
  if (option == "--add" && !isAddress) {
    std::cerr << error << "\n";
    return 2;
  }
  auto socket = instanceSocket();
  if (!socket) {
    std::cerr << "没有正在运行的 Tessora：设备列表在运行的 Tessora 里，先运行 tessora receive（或打开窗口）再"
              << (option == "--add" ? "添加" : "移除") << "\n";
    return 1;
  }
  Json request{{"cmd", option == "--add" ? "peers-add" : "peers-remove"}};
  if (option == "--remove") request["id"] = target;
  if (isAddress) {
    request["host"] = host;
    request["port"] = port;
  }
  auto answer = ControlClient::call(*socket, request, {}, askLimit);
  if (!answer) {
    std::cerr << "正在运行的 Tessora 没有回答\n";
    return 1;
  }
  if (!answer->value("ok", false)) {
    std::cerr << (option == "--add" ? "没有添加：" : "没有移除：") << answer->value("error", "") << "\n";
    return 1;
  }
  if (option == "--add")
    std::cout << "已添加 " << answer->value("address", "") << "（" << answer->value("id", "") << "），移除前一直留在设备列表里\n";
  else
    std::cout << "已移除 " << answer->value("id", "") << "\n";
  return 0;
}

int resumeViaInstance(const fs::path& socket) {
  auto answer = ControlClient::call(socket, Json{{"cmd", "resume"}}, {}, askLimit);
  if (!answer || !answer->value("ok", false)) {
    std::cerr << "重发失败：" << (answer ? answer->value("error", "") : "") << "\n";
    return 1;
  }
  auto n = answer->value("queued", 0);
  if (n == 0)
    std::cout << "待发队列是空的\n";
  else
    std::cout << "待发队列里有 " << n << " 项，正在运行的 Tessora 已按记下的地址开始重发，连不上的会继续重试\n";
  return 0;
}

int phone(const std::vector<std::string>& args) {
  Json request{{"cmd", "phone"}};
  if (args.size() == 1 && args[0] == "--new-link") {
    request = Json{{"cmd", "phone-link"}, {"renew", true}};
  } else if (args.size() == 2 && args[0] == "--text") {
    request["text"] = args[1];
  } else if (!args.empty() && args[0] != "--text") {
    Json paths = Json::array();
    for (auto& a : args) paths.push_back(fs::absolute(a).string());
    request["paths"] = paths;
  } else {
    usage(std::cerr);
    return 2;
  }
  auto socket = instanceSocket();
  if (!socket) {
    std::cerr << "没有正在运行的 Tessora：先运行 tessora receive（手机从它的网页取文件）\n";
    return 1;
  }
  auto answer = ControlClient::call(*socket, request, {});
  if (!answer) return 1;
  if (!answer->value("ok", false)) {
    std::cerr << "发给手机失败：" << answer->value("error", "") << "\n";
    return 1;
  }
  if (request["cmd"] == "phone-link") {
    auto url = answer->value("url", "");
    std::cout << "手机的新地址（旧地址和已扫过的手机都要重新扫码）：" << url << "\n";
    try {
      std::cout << terminalQr(makeQr(url), 2, isatty(STDOUT_FILENO));
    } catch (const std::exception&) {
    }
  } else if (request.contains("text"))
    std::cout << "文字已放到手机网页上：" << answer->value("url", "") << "\n";
  else
    std::cout << "已放到手机网页上：" << answer->value("title", "") << "（" << answer->value("count", 0) << " 个文件，"
              << ByteFormat::size(answer->value("total", uint64_t(0))) << "），手机打开 " << answer->value("url", "")
              << " 点「保存到手机」\n";
  return 0;
}

std::string historyTime(double seconds) {
  std::time_t t = std::time_t(seconds);
  std::tm tm{};
  localtime_r(&t, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M", &tm);
  return text;
}

int history(const std::vector<std::string>& args) {
  if (!args.empty()) {
    usage(std::cerr);
    return 2;
  }
  Json items = Json::array();
  if (auto socket = instanceSocket()) {
    auto answer = ControlClient::call(*socket, Json{{"cmd", "history"}}, {}, askLimit);
    if (!answer || !answer->value("ok", false)) {
      std::cerr << "读不到收发记录：" << (answer ? answer->value("error", "") : "") << "\n";
      return 1;
    }
    items = answer->value("items", Json::array());
  } else {
    HistoryStore store;
    for (auto& h : store.items())
      items.push_back(Json{{"kind", h.kind}, {"title", h.title}, {"peerName", h.peerName}, {"path", h.path},
                           {"text", h.text}, {"time", h.time}});
  }
  if (items.empty()) std::cout << "还没有收发记录\n";
  for (auto& h : items) {
    bool sent = h.value("kind", "") == "send";
    std::cout << historyTime(h.value("time", 0.0)) << "\t" << (sent ? "发给 " : "来自 ") << h.value("peerName", "")
              << "\t" << h.value("title", "");
    auto path = h.value("path", "");
    if (!path.empty()) std::cout << "\t" << path;
    std::cout << "\n";
  }
  return 0;
}
}  // namespace

namespace {
std::function<int(const std::vector<std::string>&, bool)>& windowEntry() {
  static std::function<int(const std::vector<std::string>&, bool)> entry;
  return entry;
}

// `tessora FILE...` (a file manager's "open with"): every argument a
// file:// URL, an absolute path or a relative path that exists (the window
// says which of them it cannot send). Made absolute here, where the
// relative ones mean something.
std::optional<std::vector<std::string>> filesToOpen(const std::vector<std::string>& args) {
  std::vector<std::string> files;
  for (auto& a : args) {
    if (a.rfind("file://", 0) == 0 || a.rfind("/", 0) == 0) {
      files.push_back(a);
      continue;
    }
    std::error_code ec;
    if (a.empty() || a[0] == '-' || !fs::exists(a, ec)) return std::nullopt;
    files.push_back(fs::absolute(a).lexically_normal().string());
  }
  return files;
}

// Ends the running instance (the window's or the headless one) and waits
// until it has let go of its lock.
int quitInstance() {
  auto socket = instanceSocket();
  if (!socket) {
    std::cerr << (ControlPaths::instanceHeld() ? "Tessora 正在运行，但连不上它的控制通道\n" : "Tessora 没有在运行\n");
    return ControlPaths::instanceHeld() ? 1 : 0;
  }
  ControlClient::call(*socket, Json{{"cmd", "quit"}}, {}, std::chrono::seconds(10));
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (ControlPaths::instanceHeld()) {
    if (std::chrono::steady_clock::now() > deadline) {
      std::cerr << "Tessora 没有退出\n";
      return 1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  std::cout << "Tessora 已退出\n";
  return 0;
}
}  // namespace

void setWindowEntry(std::function<int(const std::vector<std::string>&, bool)> entry) { windowEntry() = std::move(entry); }

bool displayPresent() {
  auto set = [](const char* name) {
    const char* v = std::getenv(name);
    return v && *v;
  };
  return set("DISPLAY") || set("WAYLAND_DISPLAY");
}

int run(const std::vector<std::string>& args) {
  // Started without a command: the application itself, with its window
  // where there is a desktop to show it on.
  if (args.empty()) return windowEntry() && displayPresent() ? windowEntry()({}, false) : receive({});
  std::vector<std::string> rest(args.begin() + 1, args.end());
  const auto& cmd = args[0];
  if (cmd == "receive") return receive(rest);
  if (cmd == "quit") return quitInstance();
  if (cmd == "pick" && rest.empty()) {
    if (windowEntry() && displayPresent()) return windowEntry()({}, true);
    std::cerr << "没有图形桌面，选不了文件：请用 tessora send 主机 路径...\n";
    return 2;
  }
  if (cmd == "peers" && !rest.empty() && (rest[0] == "--add" || rest[0] == "--remove")) {
    if (rest.size() != 2) {
      std::cerr << "用法：tessora peers " << rest[0] << " 主机[:端口]" << (rest[0] == "--remove" ? "|设备编号" : "") << "\n";
      return 2;
    }
    return editPeers(rest[0], rest[1]);
  }
  // With an instance running, the command acts through it: one queue, one
  // history, one peer list.
  if (cmd == "send" || cmd == "text" || cmd == "resume" || cmd == "peers") {
    if (auto socket = instanceSocket()) {
      if (cmd == "send") {
        if (rest.size() < 2) return usage(std::cerr), 2;
        return sendViaInstance(*socket, rest);
      }
      if (cmd == "text") {
        if (rest.size() != 2) return usage(std::cerr), 2;
        return textViaInstance(*socket, rest);
      }
      if (cmd == "resume") return resumeViaInstance(*socket);
      double seconds = 5;
      for (size_t i = 0; i + 1 < rest.size(); ++i)
        if (rest[i] == "--seconds") seconds = std::atof(rest[i + 1].c_str());
      return peersViaInstance(*socket, seconds);
    }
  }
  if ((cmd == "send" || cmd == "text" || cmd == "resume") && ControlPaths::instanceHeld()) {
    // A second engine beside the instance would fight it over the queue and history.
    std::cerr << "Tessora 正在运行，但连不上它的控制通道（" << ControlPaths::lockFile().string()
              << "）：请稍后再试，或先停掉它\n";
    return 1;
  }
  if (cmd == "send") return sendFiles(rest);
  if (cmd == "text") return sendText(rest);
  if (cmd == "resume") return resume();
  if (cmd == "peers") return peers(rest);
  if (cmd == "phone") return phone(rest);
  if (cmd == "history") return history(rest);
  if (cmd == "relay") return runRelay(rest);
  if (cmd == "--help" || cmd == "-h" || cmd == "help") {
    usage(std::cout);
    return 0;
  }
  if (auto files = filesToOpen(args)) {
    if (windowEntry() && displayPresent()) return windowEntry()(*files, false);
    std::cerr << "没有图形桌面，选不了设备：请用 tessora send 主机 路径...\n";
    return 2;
  }
  std::cerr << "不认识的命令：" << cmd << "\n";
  usage(std::cerr);
  return 2;
}

}  // namespace tessora::cli
