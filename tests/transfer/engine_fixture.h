// Two TransferCenters, a receiver and a sender, in one process over real
// loopback sockets and real files in a private folder; the test drives the
// shared main loop until a condition holds.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <functional>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/use_awaitable.hpp>

#include "core/names.h"
#include "temp_home.h"
#include "transfer/file_scanner.h"
#include "transfer/transfer_center.h"

namespace tessora::testing {

namespace fs = std::filesystem;

// The offer carries the path, size and modification time the scanner reports. The file must exist,
// because the first scan result is read unchecked.
inline FileOffer offerOf(const fs::path& file) {
  auto scanned = FileScanner::collect({file});
  return {0, scanned[0].relative, scanned[0].size, scanned[0].modified};
}

// Counts chunk sends through the fault hook without damaging anything.
struct ChunkCounter {
  // Shared with the hook, so copies of a config count into one place; atomic because the hook runs
  // off the main thread.
  std::shared_ptr<std::atomic<int>> sent = std::make_shared<std::atomic<int>>(0);
  ChunkFault hook() {
    return [sent = sent](uint32_t, uint32_t, int, Bytes&) { ++*sent; };
  }
};

struct Side {
  std::shared_ptr<SettingsDomain> domain;
  std::unique_ptr<SettingsStore> settings;
  std::unique_ptr<HistoryStore> history;
  std::shared_ptr<LocalIdentity> identity;
  std::shared_ptr<KnownDevices> known;
  std::shared_ptr<TransferCenter> center;
  // What a test sets for the centre's hooks, read whenever the centre asks.
  struct Told {
    std::function<std::optional<PeerDevice>(const std::string&)> livePeer;
    std::function<void(const PeerDevice&)> discovered;
  };
  std::shared_ptr<Told> told = std::make_shared<Told>();

  TransferLinks links() const { return {nullptr, history.get(), identity, known}; }
  TransferHooks hooks() const {
    TransferHooks h;
    h.livePeer = [told = told](const std::string& id) {
      return told->livePeer ? told->livePeer(id) : std::nullopt;
    };
    h.discovered = [told = told](const PeerDevice& p) {
      if (told->discovered) told->discovered(p);
    };
    return h;
  }
};

class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override { makeReceiver(); }

  void TearDown() override {
    // The network stops before the centres are released, and their settings and history still
    // exist when they go.
    net.stop();
    receiver.center.reset();
    sender.center.reset();
  }

  Side makeSide(const std::string& name, TransferConfig config) {
    Side s;
    auto folder = home.config() / name;
    s.domain = SettingsDomain::open(name, folder);
    s.settings = std::make_unique<SettingsStore>(s.domain, CredentialStore::fileStore(name, folder),
                                                 std::make_unique<LaunchAtLogin>(home.root() / "autostart"));
    s.settings->setReceiveFolder(home.root() / (name + "-in"));
    s.settings->setDeviceName(name);
    s.history = std::make_unique<HistoryStore>(home.data() / (name + "-history.json"));
    if (config.queueFile.empty()) config.queueFile = home.data() / (name + "-queue.json");
    if (config.deliveredFile.empty()) config.deliveredFile = home.data() / (name + "-delivered.json");
    // The sender introduces itself under a name of its own.
    s.identity = name == "sender" ? std::make_shared<LocalIdentity>(*s.settings, DeviceIdentity{"sender-id", "发送机"})
                                  : std::make_shared<LocalIdentity>(*s.settings);
    s.known = std::make_shared<KnownDevices>(home.data() / (name + "-known.json"));
    s.center = TransferCenter::create(loop, net, *s.settings, std::move(config), s.links(), s.hooks());
    return s;
  }

  // The receiver listens on a loopback port of its own.
  void makeReceiver(TransferConfig config = {}) {
    receiver = makeSide("receiver", config);
    receiver.settings->setReceiveMode(ReceiveMode::autoAccept);
    acceptor = std::make_unique<tcp::acceptor>(NetFactory::listen(net.strand(), 0));
    port = acceptor->local_endpoint().port();
    receiver.settings->setPort(port);
    asio::co_spawn(
        acceptor->get_executor(),
        [this]() -> asio::awaitable<void> {
          // Ends when async_accept throws, as after the acceptor is closed; detached drops the
          // exception.
          for (;;) {
            auto s = std::make_shared<tcp::socket>(co_await acceptor->async_accept(asio::use_awaitable));
            // The centre is looked up on the main loop when the post runs, so a replacement gets
            // the connection and a released centre is skipped.
            loop.post([this, s] {
              if (receiver.center) receiver.center->handleInbound(std::move(*s));
            });
          }
        },
        asio::detached);
    sender = makeSide("sender", senderConfig);
  }

  void resetSender(TransferConfig config) {
    sender.center.reset();
    if (config.queueFile.empty()) config.queueFile = home.data() / "sender-queue.json";
    if (config.deliveredFile.empty()) config.deliveredFile = home.data() / "sender-delivered.json";
    sender.center = TransferCenter::create(loop, net, *sender.settings, std::move(config), sender.links(), sender.hooks());
  }
  void resetReceiverCenter(TransferConfig config) {
    if (config.queueFile.empty()) config.queueFile = home.data() / "receiver-queue.json";
    if (config.deliveredFile.empty()) config.deliveredFile = home.data() / "receiver-delivered.json";
    receiver.center = TransferCenter::create(loop, net, *receiver.settings, std::move(config), receiver.links(), receiver.hooks());
  }

  PeerDevice peer() {
    PeerDevice p;
    p.id = "receiver-id";
    p.name = "接收机";
    p.host = "127.0.0.1";
    p.port = port;
    // A fresh lastSeen makes a send connect; tests set it back to have the send parked.
    p.lastSeen = Clock::now();
    p.online = true;
    return p;
  }

  // Runs the main loop until `done` holds; false after `seconds`.
  bool runUntil(const std::function<bool()>& done, double seconds = 30) {
    // The condition is checked only between slices of 20 ms, so a state that comes and goes within
    // one slice is missed. A condition that is never true makes a timed pause in which the loop
    // runs.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      mainIo.run_for(std::chrono::milliseconds(20));
      if (mainIo.stopped()) mainIo.restart();
    }
    return true;
  }

  // Returns the first sending row, which tests rely on being the newest. The pointer goes into the
  // centre's own list, so fetch it again after the loop has run.
  const TransferItem* sentRow() {
    for (auto& r : sender.center->items())
      if (r.direction == TransferItem::Direction::send) return &r;
    return nullptr;
  }
  const TransferItem* receivedRow() {
    for (auto& r : receiver.center->items())
      if (r.direction == TransferItem::Direction::receive) return &r;
    return nullptr;
  }
  // A parked send counts as ended, since its attempt is over; callers check the state themselves.
  bool sendEnded() {
    auto r = sentRow();
    return r && (r->state == TransferState::completed || r->state == TransferState::failed ||
                 r->state == TransferState::cancelled || r->state == TransferState::waitingPeer);
  }

  void send(const std::vector<fs::path>& paths, PeerDevice to = {}) {
    if (to.id.empty()) to = peer();
    sender.center->send(to, paths);
  }

  fs::path write(const fs::path& rel, size_t size, uint8_t seed = 1) {
    auto p = home.root() / "src" / rel;
    fs::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary);
    std::string block(size, '\0');
    // The same size and seed give the same bytes. The top byte of x is used because the low bits
    // of such a sequence repeat after few steps.
    uint32_t x = seed * 2654435761u + 1;
    for (auto& c : block) {
      x = x * 1664525u + 1013904223u;
      c = char(x >> 24);
    }
    out << block;
    return p;
  }

  // A file that cannot be opened reads as an empty string.
  static std::string contents(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  fs::path inbox() { return receiver.settings->receiveFolder(); }
  // Whose part files the sender's are: its key, once it proved it.
  std::string senderPrincipal() const {
    return PeerTrust::principalOf(sender.identity->deviceKey().publicKey());
  }

  // Declared first and so destroyed last: the folder outlives the objects that keep files in it.
  TempHome home;
  asio::io_context mainIo;
  asio::executor_work_guard<asio::io_context::executor_type> keep = asio::make_work_guard(mainIo);
  AsioMainLoop loop{mainIo};
  NetContext net{2};
  TransferConfig senderConfig;
  std::unique_ptr<tcp::acceptor> acceptor;
  uint16_t port = 0;
  Side receiver, sender;
};

}  // namespace tessora::testing
