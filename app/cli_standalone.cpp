#include "app/cli.h"
#include "app/cli_commands.h"

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <iostream>
#include <map>
#include <set>

#include "app/process_host.h"
#include "app/row_progress.h"
#include "core/names.h"
#include "core/phase_trace.h"
#include "engine/engine.h"
#include "core/language.h"

namespace tessora::cli {

namespace fs = std::filesystem;

namespace {

std::optional<PeerDevice> queuedPeer(const TransferCenter& c, const std::string& id);

// A command's own engine when no Tessora runs: its main loop runs until
// the command quits it. Only what a command starts runs; nothing listens.
// Owns its loop, network context and engine; the command's thread.
struct Standalone {
  asio::io_context mainIo;
  asio::executor_work_guard<asio::io_context::executor_type> keep = asio::make_work_guard(mainIo);
  AsioMainLoop loop{mainIo};
  std::unique_ptr<NetContext> net = std::make_unique<NetContext>();
  std::shared_ptr<Engine> engine;
  int status = 0;

  // `trustQueued`: peers of queued sends are taken as present (queuedPeer).
  explicit Standalone(bool trustQueued = false) {
    EngineConfig config;
    config.transfer = transferConfigFromEnvironment();
    if (trustQueued)
      config.livePeer = [this](const std::string& id) { return queuedPeer(engine->transfers(), id); };
    // Listing needs no listener of its own: a second one may run beside `receive`.
    config.discovery.listen = false;
    engine = Engine::create(loop, *net, nullptr, std::move(config));
  }
  SettingsStore& settings() { return engine->settings(); }
  TransferCenter& center() { return engine->transfers(); }
  // Starts only the offline queue (restored and retried; `flushNow`: tried at once too).
  void startQueue(bool flushNow) {
    engine->start(EngineStart{.receiving = false, .discovery = false, .gateway = false, .queue = true,
                              .flushNow = flushNow});
  }
  void quit(int code) {
    status = code;
    mainIo.stop();
  }
  ~Standalone() {
    net->stop();
    engine.reset();
  }
};

PeerDevice manualPeer(const std::string& host, uint16_t port) {
  auto p = PeerDevice::manual(host, port, Clock::now());
  p.online = true;
  return p;
}

// Without discovery, a peer named on the command line (or in the queue) is
// taken as present, so its sends are tried on every retry tick.
std::optional<PeerDevice> queuedPeer(const TransferCenter& c, const std::string& id) {
  for (auto& q : c.sendQueue())
    if (q.peerId == id) {
      auto p = manualPeer(q.host, q.port);
      p.id = id;
      p.name = q.peerName;
      return p;
    }
  return std::nullopt;
}

}  // namespace

int sendHere(const std::vector<std::string>& args) {
  if (args.size() < 2) {
    usage(std::cerr);
    return 2;
  }
  PhaseTrace::mark("send", "start");
  Standalone e(true);
  std::string host;
  uint16_t port;
  if (!targetOf(args[0], e.settings().port(), host, port)) return 2;
  std::vector<fs::path> paths;
  for (size_t i = 1; i < args.size(); ++i) paths.push_back(fs::absolute(args[i]));
  auto& c = e.center();
  auto peer = manualPeer(host, port);
  // Sends parked by earlier runs come along (and are retried too): the queue
  // file is written whole, so starting from nothing would drop them.
  e.startQueue(false);
  std::set<std::string> earlier;
  for (auto& q : c.sendQueue()) earlier.insert(q.itemId);
  std::string ours;
  RowProgress told(true);
  const TerminalSendReport report(TerminalSendReport::Carrier::thisCommand);
  c.itemChanged.connect([&](const TransferItem& row) {
    if (row.direction != TransferItem::Direction::send || earlier.count(row.id)) return;
    if (ours.empty()) ours = row.id;
    if (row.id != ours) return;
    switch (told.see(row.state, row.detail)) {
      case RowProgress::Step::completed:
        PhaseTrace::mark("send", "shown");
        report.delivered(row.title, row.total);
        return e.quit(0);
      case RowProgress::Step::failed:
        std::cout << "\n";
        std::cerr << tr("发送失败：{0}\n", display(row.detail));
        return e.quit(1);
      case RowProgress::Step::cancelled:
        std::cerr << tr("已取消\n");
        return e.quit(1);
      case RowProgress::Step::parked:
        return report.parked(row.done, row.detail, row.reason == TransferItem::Reason::parked);
      case RowProgress::Step::progress:
        return report.progress(row.title, row.done, row.total, row.detail);
      case RowProgress::Step::quiet:
        return;
    }
  });
  e.loop.post([&] { c.send(peer, paths); });
  e.mainIo.run();
  return e.status;
}

int textHere(const std::vector<std::string>& args) {
  if (args.size() != 2) {
    usage(std::cerr);
    return 2;
  }
  Standalone e;
  std::string host;
  uint16_t port;
  if (!targetOf(args[0], e.settings().port(), host, port)) return 2;
  auto& c = e.center();
  auto done = [&](TransferCenter::TextOutcome outcome, const std::string& error, const std::string&) {
    switch (outcome) {
      case TransferCenter::TextOutcome::delivered:
        std::cout << tr("已发出\n");
        return e.quit(0);
      case TransferCenter::TextOutcome::parked:
        // Kept in the queue file: a later receive or resume sends it.
        std::cout << tr("对方暂时连不上（{0}），文字已放入待发队列：运行 tessora receive 或 tessora resume 时发出\n", display(error));
        return e.quit(queuedStatus);
      case TransferCenter::TextOutcome::failed:
        std::cerr << tr("文字没发出去：{0}\n", display(error));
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

int peersHere(const std::vector<std::string>& args) {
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
  e.engine->start(EngineStart{.receiving = false, .discovery = true, .gateway = false, .queue = false});
  e.loop.postAfter(std::chrono::milliseconds(int(seconds * 1000)), [&] { e.quit(0); });
  e.mainIo.run();
  auto now = Clock::now();
  std::cout << display(discovery->statusText()) << "\n";
  if (auto t = discovery->lastScanSeconds()) std::cout << tr("上次扫描局域网用时 {0} 秒\n", plainNumber(*t));
  for (auto& p : discovery->peers()) {
    char seen[32];
    std::snprintf(seen, sizeof seen, "%.2f", firstSeen.count(p.id) ? firstSeen[p.id] : 0.0);
    std::cout << displayPeer(p.name) << "\t" << p.host << ":" << p.port << "\t" << display(p.via) << "\t"
              << (p.isOnline(now) ? tr("在线") : tr("离线")) << "\t" << p.id << "\t" << tr("{0} 秒\n", seen);
  }
  e.engine->stop();
  return 0;
}

int resumeHere() {
  Standalone e(true);
  auto& c = e.center();
  e.startQueue(false);
  if (c.sendQueue().empty()) {
    std::cout << tr("待发队列是空的\n");
    return 0;
  }
  std::cout << trn("待发队列里有 {0} 项，开始重发\n", "待发队列里有 {0} 项，开始重发\n", c.sendQueue().size()) << std::flush;
  int failures = 0;
  c.itemChanged.connect([&](const TransferItem& row) {
    if (row.state == TransferState::completed) std::cout << tr("已送达：{0}\n", displayTitle(row.title)) << std::flush;
    if (row.state == TransferState::failed || row.state == TransferState::cancelled) {
      ++failures;
      std::cerr << tr("发送失败：{0}：{1}\n", displayTitle(row.title), display(row.detail));
    }
  });
  // Done once every queued send has been delivered or has failed for good.
  auto watch = e.loop.every(std::chrono::milliseconds(100), [&] {
    if (c.sendQueue().empty()) e.quit(failures ? 1 : 0);
  });
  // Every queued send at once, at the address it was queued with.
  e.loop.post([&] { c.flushPending(); });
  e.mainIo.run();
  return e.status;
}

}  // namespace tessora::cli
