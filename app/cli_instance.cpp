#include "app/cli.h"
#include "app/cli_commands.h"

#include <unistd.h>

#include <ctime>
#include <iostream>

#include "app/control_channel.h"
#include "app/row_progress.h"
#include "core/names.h"
#include "core/port_text.h"
#include "discovery/peer_device.h"
#include "persist/history_store.h"
#include "persist/settings_store.h"
#include "web/qr_code.h"
#include "core/language.h"

namespace tessora::cli {

namespace fs = std::filesystem;

// An instance still starting (lock taken, socket not yet open) is waited for.
std::optional<fs::path> instanceSocket() { return ControlPaths::awaitRunningSocket(std::chrono::seconds(20)); }

namespace {

// How long a question to the instance may take (sends and texts are not bounded).
constexpr std::chrono::seconds askLimit{30};

// The user's port, read as the command line reads one; a stored port that
// is not one falls back to the default.
uint16_t standardPort() {
  auto port = SettingsDomain::open(SettingsDomain::standardName)->integer("port");
  auto read = port ? parsePort(std::to_string(*port), PortFloor::listen) : std::nullopt;
  return read.value_or(SettingsStore::defaultPort);
}

}  // namespace

int sendViaInstance(const fs::path& socket, const std::vector<std::string>& args) {
  std::string host;
  uint16_t port;
  if (!targetOf(args[0], standardPort(), host, port)) return 2;
  Json paths = Json::array();
  for (size_t i = 1; i < args.size(); ++i) paths.push_back(fs::absolute(args[i]).string());
  bool parkedSaid = false;
  const TerminalSendReport report(TerminalSendReport::Carrier::instance);
  std::cout << tr("由正在运行的 Tessora 发送（按 Ctrl-C 只是不再看进度，发送会继续）\n") << std::flush;
  auto answer = ControlClient::call(socket, Json{{"cmd", "send"}, {"host", host}, {"port", port}, {"paths", paths}},
                                    [&](const Json& line) {
                                      auto event = line.value("event", "");
                                      const Json row = line.value("row", Json::object());
                                      if (event == "parked" && !parkedSaid) {
                                        parkedSaid = true;
                                        auto detail = row.value("detail", "");
                                        report.parked(row.value("bytes", uint64_t(0)), detail,
                                                      detail.empty() || row.value("reason", "") == "parked");
                                      } else if (event == "progress") {
                                        parkedSaid = false;
                                        report.progress(row.value("title", ""), row.value("bytes", uint64_t(0)),
                                                        row.value("total", uint64_t(0)), row.value("detail", ""));
                                      }
                                    });
  if (!answer) return 1;
  if (answer->value("ok", false)) {
    report.delivered(answer->value("title", ""), answer->value("total", uint64_t(0)));
    return 0;
  }
  std::cout << "\n";
  auto error = answer->value("error", "");
  if (answer->value("interrupted", false)) {
    // The instance stopped before it could tell: the send is still in its queue.
    std::cerr << tr("{0}：这次发送还在待发队列里，Tessora 下次运行或 tessora resume 时接着发（已传过的部分会跳过）\n",
                    display(error));
    return queuedStatus;
  }
  std::cerr << (answer->value("cancelled", false) ? display(error) : tr("发送失败：{0}", display(error))) << "\n";
  return 1;
}

int textViaInstance(const fs::path& socket, const std::vector<std::string>& args) {
  std::string host;
  uint16_t port;
  if (!targetOf(args[0], standardPort(), host, port)) return 2;
  auto answer = ControlClient::call(socket, Json{{"cmd", "text"}, {"host", host}, {"port", port}, {"text", args[1]}}, {});
  if (!answer) return 1;
  if (answer->value("ok", false)) {
    if (answer->value("queued", false)) {
      std::cout << tr("对方暂时连不上，文字已放入待发队列，对方上线后由正在运行的 Tessora 发出\n");
      return queuedStatus;
    }
    std::cout << tr("已发出\n");
    return 0;
  }
  if (answer->value("interrupted", false)) {
    std::cerr << tr("{0}：不知道文字发出没有\n", display(answer->value("error", "")));
    return 1;
  }
  std::cerr << tr("文字没发出去：{0}\n", display(answer->value("error", "")));
  return 1;
}

int peersViaInstance(const fs::path& socket, double seconds) {
  auto answer = ControlClient::call(socket, Json{{"cmd", "peers"}, {"seconds", seconds}}, {}, askLimit + std::chrono::seconds(int(std::min(seconds, 60.0))));
  if (!answer || !answer->value("ok", false)) {
    std::cerr << tr("列不出设备：{0}\n", display(answer ? answer->value("error", "") : ""));
    return 1;
  }
  std::cout << display(answer->value("status", "")) << "\n";
  if (answer->contains("lastScanSeconds"))
    std::cout << tr("上次扫描局域网用时 {0} 秒\n", plainNumber((*answer)["lastScanSeconds"].get<double>()));
  for (auto& p : answer->value("peers", Json::array())) {
    char ago[32];
    std::snprintf(ago, sizeof ago, "%.2f", p.value("seenSecondsAgo", 0.0));
    std::string seen = p.contains("seenSecondsAgo") ? tr("{0} 秒前", ago) : tr("从未连上");
    std::string state = p.contains("state") ? display(p.value("state", "")) : p.value("online", false) ? tr("在线") : tr("离线");
    std::cout << displayPeer(p.value("name", "")) << "\t" << PeerDevice::addressText(p.value("host", ""), p.value("port", 0)) << "\t"
              << display(p.value("via", "")) << "\t" << state << "\t" << p.value("id", "") << "\t" << seen << "\n";
  }
  return 0;
}

namespace {

// HOST[:PORT], with an IPv6 host in brackets ("[::1]:46100"); a bare IPv6
// address takes the default port. Says what is wrong in `error`.
bool parseAddress(const std::string& raw, uint16_t fallbackPort, std::string& host, uint16_t& port, std::string& error) {
  auto b = raw.find_first_not_of(" \t");
  auto e = raw.find_last_not_of(" \t");
  std::string text = b == std::string::npos ? "" : raw.substr(b, e - b + 1);
  port = fallbackPort;
  if (text.empty()) {
    error = tr("地址是空的：请写成 主机[:端口]，例如 192.168.1.20:41789");
    return false;
  }
  std::string portText;
  bool hasPort = false;
  if (text.front() == '[') {
    auto close = text.find(']');
    if (close == std::string::npos) {
      error = tr("地址不对：{0}（IPv6 地址要写成 [::1]:端口）", text);
      return false;
    }
    host = text.substr(1, close - 1);
    auto rest = text.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') {
        error = tr("地址不对：{0}（IPv6 地址要写成 [::1]:端口）", text);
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
    error = tr("主机是空的：{0}", text);
    return false;
  }
  if (host.find_first_of(" \t\r\n/[]") != std::string::npos || host.size() > 255) {
    error = tr("主机不对：{0}", host);
    return false;
  }
  if (hasPort) {
    auto given = parsePort(portText);
    if (!given) {
      error = display(portError(portText));
      return false;
    }
    port = *given;
  }
  return true;
}

}  // namespace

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
    std::cerr << (option == "--add" ? tr("没有正在运行的 Tessora：设备列表在运行的 Tessora 里，先运行 tessora receive（或打开窗口）再添加\n")
                                    : tr("没有正在运行的 Tessora：设备列表在运行的 Tessora 里，先运行 tessora receive（或打开窗口）再移除\n"));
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
    std::cerr << tr("正在运行的 Tessora 没有回答\n");
    return 1;
  }
  if (!answer->value("ok", false)) {
    std::cerr << (option == "--add" ? tr("没有添加：{0}\n", display(answer->value("error", "")))
                                    : tr("没有移除：{0}\n", display(answer->value("error", ""))));
    return 1;
  }
  if (option == "--add")
    std::cout << tr("已添加 {0}（{1}），移除前一直留在设备列表里\n", answer->value("address", ""), answer->value("id", ""));
  else
    std::cout << tr("已移除 {0}\n", answer->value("id", ""));
  return 0;
}

int resumeViaInstance(const fs::path& socket) {
  auto answer = ControlClient::call(socket, Json{{"cmd", "resume"}}, {}, askLimit);
  if (!answer || !answer->value("ok", false)) {
    std::cerr << tr("重发失败：{0}\n", display(answer ? answer->value("error", "") : ""));
    return 1;
  }
  auto n = answer->value("queued", 0);
  if (n == 0)
    std::cout << tr("待发队列是空的\n");
  else
    std::cout << trn("待发队列里有 {0} 项，正在运行的 Tessora 已按记下的地址开始重发，连不上的会继续重试\n",
                     "待发队列里有 {0} 项，正在运行的 Tessora 已按记下的地址开始重发，连不上的会继续重试\n", n);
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
    std::cerr << tr("没有正在运行的 Tessora：先运行 tessora receive（手机从它的网页取文件）\n");
    return 1;
  }
  auto answer = ControlClient::call(*socket, request, {});
  if (!answer) return 1;
  if (!answer->value("ok", false)) {
    std::cerr << tr("发给手机失败：{0}\n", display(answer->value("error", "")));
    return 1;
  }
  // Without an address the instance names the host in Tessora's words.
  auto shownURL = [](std::string url) {
    std::string_view placeholder = N_("本机IP");
    if (auto at = url.find(placeholder); at != std::string::npos) url.replace(at, placeholder.size(), tr("本机IP"));
    return url;
  };
  if (request["cmd"] == "phone-link") {
    auto url = shownURL(answer->value("url", ""));
    std::cout << tr("手机的新地址（旧地址和已扫过的手机都要重新扫码）：{0}\n", url);
    try {
      std::cout << terminalQr(makeQr(url), 2, isatty(STDOUT_FILENO));
    } catch (const std::exception&) {
    }
  } else if (request.contains("text"))
    std::cout << tr("文字已放到手机网页上：{0}\n", shownURL(answer->value("url", "")));
  else
    std::cout << trn("已放到手机网页上：{1}（{0} 个文件，{2}），手机打开 {3} 点「保存到手机」\n",
                     "已放到手机网页上：{1}（{0} 个文件，{2}），手机打开 {3} 点「保存到手机」\n",
                     answer->value("count", 0), displayTitle(answer->value("title", "")),
                     ByteFormat::size(answer->value("total", uint64_t(0))), shownURL(answer->value("url", "")));
  return 0;
}

namespace {

std::string historyTime(double seconds) {
  std::time_t t = std::time_t(seconds);
  std::tm tm{};
  localtime_r(&t, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M", &tm);
  return text;
}

}  // namespace

int history(const std::vector<std::string>& args) {
  if (!args.empty()) {
    usage(std::cerr);
    return 2;
  }
  Json items = Json::array();
  if (auto socket = instanceSocket()) {
    auto answer = ControlClient::call(*socket, Json{{"cmd", "history"}}, {}, askLimit);
    if (!answer || !answer->value("ok", false)) {
      std::cerr << tr("读不到收发记录：{0}\n", display(answer ? answer->value("error", "") : ""));
      return 1;
    }
    items = answer->value("items", Json::array());
  } else {
    HistoryStore store;
    for (auto& h : store.items())
      items.push_back(Json{{"kind", h.kind}, {"title", h.title}, {"peerName", h.peerName}, {"path", h.path},
                           {"text", h.text}, {"time", h.time}});
  }
  if (items.empty()) std::cout << tr("还没有收发记录\n");
  for (auto& h : items) {
    bool sent = h.value("kind", "") == "send";
    std::cout << historyTime(h.value("time", 0.0)) << "\t"
              << (sent ? tr("发给 {0}", displayPeer(h.value("peerName", ""))) : tr("来自 {0}", displayPeer(h.value("peerName", "")))) << "\t"
              << displayTitle(h.value("title", ""));
    auto path = h.value("path", "");
    if (!path.empty()) std::cout << "\t" << path;
    std::cout << "\n";
  }
  return 0;
}

}  // namespace tessora::cli
