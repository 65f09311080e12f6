// A gateway in a process of its own for the browser tests: it says its port,
// takes commands on standard input and reports what phones did.
//   web_fixture --folder DIR [--name NAME] [--min-rate BYTES_PER_S --rate-grace MS --rate-window MS]
//   stdin:  text <text, \n for a line break> | file <path>[\t<path>...] | booth open | booth close |
//           new link | receive off | receive ask | uploads age <minutes> | quit
//   stdout: ready <port> | invite <url> | queued <session> | queued text | code <url> | closed |
//           receive <mode> | aged <minutes> | booth-saved <path> | saved <path> | downloaded <session> |
//           error <text>
//   `uploads age` moves the resumable uploads' clock on (they go after 30 idle minutes).
#include <atomic>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include "persist/settings_store.h"
#include "temp_home.h"
#include "booth/booth_hub.h"
#include "web/http_gateway.h"

using namespace tessora;
namespace fs = std::filesystem;

namespace {
std::mutex printing;
// One whole line at a time: two threads report.
void say(const std::string& line) {
  std::lock_guard<std::mutex> g(printing);
  std::cout << line << std::endl;
}
}  // namespace

int main(int argc, char** argv) {
  std::string folder, name = "测试电脑";
  GatewayConfig config;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--folder") folder = argv[i + 1];
    if (a == "--name") name = argv[i + 1];
    if (a == "--min-rate") config.minBodyRate = std::stoul(argv[i + 1]);
    if (a == "--rate-grace") config.rateGrace = std::chrono::milliseconds(std::stol(argv[i + 1]));
    if (a == "--rate-window") config.rateWindow = std::chrono::milliseconds(std::stol(argv[i + 1]));
  }
  if (folder.empty()) {
    std::cerr << "usage: web_fixture --folder DIR [--name NAME]\n";
    return 2;
  }
  testing::TempHome home;
  asio::io_context mainIo;
  auto keep = asio::make_work_guard(mainIo);
  AsioMainLoop loop(mainIo);
  NetContext net(2);
  SettingsStore settings(SettingsDomain::open("tessora-web-fixture"));
  settings.setDeviceName(name);
  settings.overrideReceiveFolder(fs::absolute(folder));
  config.listenPort = 0;
  // A disk of a known size: the machine's own fills and empties with other tests.
  config.freeSpace = [](const fs::path&) { return std::optional<uint64_t>(uint64_t(64) << 30); };
  std::atomic<int> aged{0};
  config.uploadClock = [&aged] { return std::chrono::steady_clock::now() + std::chrono::minutes(aged.load()); };
  auto hub = std::make_shared<BoothHub>();
  auto hooks = BoothHub::gatewayHooks(hub);
  hooks.onFileSaved = [](const fs::path& p) { say("saved " + p.string()); };
  hooks.onPhoneDownloaded = [](const std::string& s) { say("downloaded " + s); };
  hooks.onBoothSaved = [](const fs::path& p) { say("booth-saved " + p.string()); };
  auto gateway = HTTPGateway::create(loop, net, settings, config, std::move(hooks));
  std::optional<StoreSession> code;
  gateway->start();
  if (!gateway->isListening()) {
    say("error listen");
    return 1;
  }
  say("ready " + std::to_string(gateway->listeningPort()));
  auto invite = [&] {
    say("invite http://127.0.0.1:" + std::to_string(gateway->listeningPort()) + "/?k=" + gateway->phoneLinkKey());
  };
  invite();

  std::thread input([&] {
    std::string line;
    while (std::getline(std::cin, line)) {
      if (line == "quit") break;
      if (line == "booth open") {
        code = hub->open(name, "http://127.0.0.1:" + std::to_string(gateway->listeningPort()) + "/");
        say("code " + code->url);
      } else if (line == "booth close" && code) {
        hub->close(code->id, code->token);
        say("closed");
      }
      if (line == "new link") {
        loop.post([&] {
          gateway->renewPhoneLink();
          invite();
        });
      } else if (line == "receive off" || line == "receive ask") {
        auto mode = line == "receive off" ? ReceiveMode::off : ReceiveMode::ask;
        loop.post([&, mode] {
          settings.setReceiveMode(mode);
          // After the gateway has taken the change in.
          loop.post([mode] { say(std::string("receive ") + rawValue(mode)); });
        });
      }
      if (line.rfind("uploads age ", 0) == 0) {
        aged += std::stoi(line.substr(12));
        say("aged " + std::to_string(aged.load()));
      }
      if (line.rfind("text ", 0) == 0) {
        std::string text;
        for (size_t i = 5; i < line.size(); ++i) {
          if (line[i] == '\\' && i + 1 < line.size() && line[i + 1] == 'n') {
            text += '\n';
            ++i;
          } else {
            text += line[i];
          }
        }
        gateway->outbox().enqueueText(text);
        say("queued text");
      } else if (line.rfind("file ", 0) == 0) {
        std::vector<fs::path> paths;
        for (auto piece : http::splitNonEmpty(std::string_view(line).substr(5), '\t')) paths.emplace_back(piece);
        try {
          auto job = gateway->outbox().enqueue(paths);
          say("queued " + job.sessionId);
        } catch (const std::exception& e) {
          say(std::string("error ") + e.what());
        }
      }
    }
    loop.post([&] { mainIo.stop(); });
  });
  mainIo.run();
  input.join();
  gateway.reset();
  net.stop();
  return 0;
}
