#include "app/cli.h"

#include <cstdlib>
#include <iostream>
#include <sstream>
#include <thread>

#include "app/cli_commands.h"
#include "app/control_channel.h"
#include "app/headless_app.h"
#include "core/language.h"
#include "core/port_text.h"
#include "relay/relay_main.h"

namespace tessora::cli {

namespace fs = std::filesystem;

void usage(std::ostream& out) {
  // One text a command, so that a translator sees each whole.
  out << tr("用法：\n");
  out << tr("  tessora\n"
            "      启动 Tessora：有图形桌面时打开窗口（已在运行就把窗口调到前面），没有时就是 tessora receive。\n");
  out << tr("  tessora receive [--folder 目录] [--port 端口] [--accept | --refuse] [--store-code [--relay 网址] [--public 网址]]\n"
            "      在后台运行 Tessora：让附近的电脑找到这台，接收文件和文字，按设置里的接收方式决定是否收下；\n"
            "      --accept 全部自动收下，--refuse 全部拒收，--folder/--port 只对这一次有效，不写回设置。\n"
            "      接收方式为“每次都问我”时在终端上询问（120 秒内回答），没有终端时拒收。\n"
            "      同时在端口减 1 上开网页通道：手机扫终端上的二维码（或打开显示的地址）即可上传和下载。\n"
            "      --store-code 亮门店码：顾客扫码把文件发到接收文件夹（--relay 经中转指路，--public 用这个外网地址，不去试路由器）；\n"
            "      按 Ctrl-C 关码并撤掉路由器上的端口映射。\n"
            "      同一用户只运行一个；它运行时，下面的 send、text、peers、resume、phone、history 都交给它去做\n"
            "      （同一个待发队列、同一份收发记录、同一个设备列表）。\n");
  out << tr("  tessora send 主机[:端口] 路径...\n"
            "      发送文件和文件夹，显示进度；送达时退出码为 0，失败时非 0。\n"
            "      对方连不上时放入待发队列并继续重试，Ctrl-C 退出后可用 tessora resume 接着发。\n"
            "      有 Tessora 在运行时由它发送：Ctrl-C 只是不再看进度，发送会继续。\n"
            "      退出码 3：还没送达，但已留在待发队列里，之后会接着发。\n");
  out << tr("  tessora text 主机[:端口] 文字\n"
            "      发送一段文字；对方连不上时放入待发队列（退出码 3）。\n");
  out << tr("  tessora peers [--seconds 秒]\n"
            "      在局域网里找几秒（默认 5 秒），列出找到的设备：名字、地址、来源、是否在线。\n");
  out << tr("  tessora peers --add 主机[:端口] | tessora peers --remove 主机[:端口]|设备编号\n"
            "      在正在运行的 Tessora 的设备列表里添加或移除一个地址（IPv6 写成 [::1]:端口）。\n"
            "      添加的地址一直留着，直到移除；对方第一次连上后，这一项就是那台设备。\n");
  out << tr("  tessora resume\n"
            "      把待发队列里的发送重新发一遍（按记下的地址），全部结束后退出。\n");
  out << tr("  tessora phone 路径... | tessora phone --text 文字 | tessora phone --new-link\n"
            "      把文件（文件夹打包）或一段文字放到手机网页上，等手机来取（需要 tessora receive 在运行）。\n"
            "      --new-link 换一个手机地址：旧地址作废，已连过的手机要重新扫码。\n");
  out << tr("  tessora history\n"
            "      列出最近的收发记录。\n");
  out << tr("  tessora relay --listen 地址:端口 --public-url 网址 [--behind-proxy]\n"
            "      运行门店码中转：给店里电脑发码，把顾客的浏览器转到店里电脑，不经手文件。\n"
            "      --behind-proxy 在本机 TLS 代理（如 nginx）后面运行：只听 127.0.0.1 或 [::1]，\n"
            "      客户地址取自代理加上的 X-Forwarded-For（见 README）。\n");
  out << tr("  tessora 路径...\n"
            "      打开窗口（已在运行就用那个窗口），带着这些文件，等你在窗口里选一台设备再发。\n");
  out << tr("  tessora pick\n"
            "      打开窗口和选文件的对话框，选好的文件等你在窗口里选一台设备再发。\n");
  out << tr("  tessora quit\n"
            "      让正在运行的 Tessora 退出（窗口或后台的都行）。\n");
  out << tr("  tessora --selftest\n"
            "      运行自检并退出（0 = 通过，1 = 失败）。\n");
  out << tr("  tessora --version | tessora --help\n"
            "      显示版本号或这份说明并退出。\n");
  out << tr("端口默认取设置里的端口（41789）。\n"
            "登录后自动在后台运行（systemd 用户服务）：\n"
            "  mkdir -p ~/.config/systemd/user && cp tessora.service ~/.config/systemd/user/\n"
            "  systemctl --user enable --now tessora.service\n"
            "  （装好的 Tessora 已带这个文件：systemctl --user enable --now tessora.service 即可；\n"
            "   tessora.service 在源码的 app/ 目录里，tessora 须在 PATH 中。）\n");
}

bool parseTarget(const std::string& text, uint16_t fallbackPort, std::string& host, uint16_t& port) {
  host = text;
  port = fallbackPort;
  auto colon = text.rfind(':');
  if (colon != std::string::npos && text.find(':') == colon) {
    host = text.substr(0, colon);
    auto given = parsePort(std::string_view(text).substr(colon + 1));
    if (!given) return false;
    port = *given;
  }
  return !host.empty();
}

bool targetOf(const std::string& arg, uint16_t fallbackPort, std::string& host, uint16_t& port) {
  if (parseTarget(arg, fallbackPort, host, port)) return true;
  std::cerr << tr("地址不对：{0}", arg) << "\n";
  return false;
}

std::string plainNumber(double v) {
  std::ostringstream out;
  out << v;
  return out.str();
}

namespace {
// `tessora FILE...` (a file manager's "open with"): every argument a
// file:// URL, an absolute path or a relative path that exists (the window
// says which of them it cannot send). Made absolute here, where the
// relative ones mean something.
std::optional<std::vector<std::string>> filesToOpen(const std::vector<std::string>& args) {
  std::vector<std::string> files;
  for (auto& a : args) {
    // Absolute paths and URLs are passed on without checking that they exist. Relative ones must
    // exist, because otherwise a mistyped command would be taken for a file.
    if (a.rfind("file://", 0) == 0 || a.rfind("/", 0) == 0) {
      files.push_back(a);
      continue;
    }
    std::error_code ec;
    // One unsuitable argument rejects the whole list, and run() then reports an unknown command.
    // The error_code form makes exists() return false on a file system error instead of throwing.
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
    std::cerr << (ControlPaths::instanceHeld() ? tr("Tessora 正在运行，但连不上它的控制通道\n") : tr("Tessora 没有在运行\n"));
    return ControlPaths::instanceHeld() ? 1 : 0;
  }
  ControlClient::call(*socket, Json{{"cmd", "quit"}}, {}, std::chrono::seconds(10));
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (ControlPaths::instanceHeld()) {
    if (std::chrono::steady_clock::now() > deadline) {
      std::cerr << tr("Tessora 没有退出\n");
      return 1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  std::cout << tr("Tessora 已退出\n");
  return 0;
}
}  // namespace

bool displayPresent() {
  auto set = [](const char* name) {
    const char* v = std::getenv(name);
    return v && *v;
  };
  return set("DISPLAY") || set("WAYLAND_DISPLAY");
}
int run(const std::vector<std::string>& args, const WindowEntry& windowEntry) {
  // Started without a command: the application itself, with its window
  // where there is a desktop to show it on.
  if (args.empty()) return windowEntry && displayPresent() ? windowEntry({}, false) : receive({});
  std::vector<std::string> rest(args.begin() + 1, args.end());
  const auto& cmd = args[0];
  if (cmd == "receive") return receive(rest);
  if (cmd == "quit") return quitInstance();
  if (cmd == "pick" && rest.empty()) {
    if (windowEntry && displayPresent()) return windowEntry({}, true);
    std::cerr << tr("没有图形桌面，选不了文件：请用 tessora send 主机 路径...\n");
    return 2;
  }
  if (cmd == "peers" && !rest.empty() && (rest[0] == "--add" || rest[0] == "--remove")) {
    if (rest.size() != 2) {
      std::cerr << (rest[0] == "--remove" ? tr("用法：tessora peers --remove 主机[:端口]|设备编号\n")
                                     : tr("用法：tessora peers --add 主机[:端口]\n"));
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
    std::cerr << tr("Tessora 正在运行，但连不上它的控制通道（{0}）：请稍后再试，或先停掉它\n",
                    ControlPaths::lockFile().string());
    return 1;
  }
  if (cmd == "send") return sendHere(rest);
  if (cmd == "text") return textHere(rest);
  if (cmd == "resume") return resumeHere();
  if (cmd == "peers") return peersHere(rest);
  if (cmd == "phone") return phone(rest);
  if (cmd == "history") return history(rest);
  if (cmd == "relay") return runRelay(rest);
  if (cmd == "--version" || cmd == "-V") {
    std::cout << "tessora " TESSORA_VERSION "\n";
    return 0;
  }
  if (cmd == "--help" || cmd == "-h" || cmd == "help") {
    usage(std::cout);
    return 0;
  }
  if (auto files = filesToOpen(args)) {
    if (windowEntry && displayPresent()) return windowEntry(*files, false);
    std::cerr << tr("没有图形桌面，选不了设备：请用 tessora send 主机 路径...\n");
    return 2;
  }
  std::cerr << tr("不认识的命令：{0}\n", cmd);
  usage(std::cerr);
  return 2;
}

}  // namespace tessora::cli
