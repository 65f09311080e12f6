#include "discovery/discovery_service.h"

#include <gtest/gtest.h>

#include "core/names.h"
#include "peer_fixture.h"
#include "temp_home.h"

namespace tessora {
namespace {

using namespace std::chrono;

// The in-process rules, with a clock the test moves by hand.
class DiscoveryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto folder = home.config() / "tessora";
    settings = std::make_unique<SettingsStore>(SettingsDomain::open("disc", folder),
                                               CredentialStore::fileStore("disc", folder),
                                               std::make_unique<LaunchAtLogin>(home.root() / "autostart"));
    DiscoveryConfig config;
    config.now = [this] { return now; };
    config.sendHook = [this](const std::string& host, const Bytes&) { sent.push_back(host); };
    DiscoveryLinks links;
    links.onPhoneClaimed = [this](const std::string& ip) { phoneClaims.push_back(ip); };
    links.onPeerCameOnline = [this](const PeerDevice& p) { cameOnline.push_back(p.id); };
    service = DiscoveryService::create(loop, net, *settings, [](tcp::socket) {}, config, links);
    service->list().setLocalIPs({"192.168.1.7"});
  }
  void TearDown() override { net.stop(); }

  DiscoveryPacket packet(const std::string& id, bool reply = false) {
    return DiscoveryPacket(1, id, "电脑" + id, 41789, 41788, "Linux", reply);
  }
  PeerDevice peer(const std::string& id, const std::string& name, const std::string& host) {
    auto p = tessora::testing::peerNamed(id, name, host);
    p.lastSeen = now;
    p.via = "UDP 广播";
    return p;
  }

  testing::TempHome home;
  asio::io_context io;
  AsioMainLoop loop{io};
  NetContext net{1};
  std::unique_ptr<SettingsStore> settings;
  std::shared_ptr<DiscoveryService> service;
  std::vector<std::string> sent;
  std::vector<std::string> phoneClaims;
  std::vector<std::string> cameOnline;
  Clock::time_point now = Clock::now();
};

TEST_F(DiscoveryTest, DatagramsAddPeersAndAreAnsweredOncePerTwoSeconds) {
  service->handleUDP(packet("X"), "192.168.1.9");
  service->handleUDP(packet("X"), "192.168.1.9");
  EXPECT_EQ(sent, std::vector<std::string>{"192.168.1.9"});
  // The second datagram came at the same instant and got no reply; one millisecond past two
  // seconds the same host is answered again.
  now += milliseconds(2001);
  service->handleUDP(packet("X"), "192.168.1.9");
  EXPECT_EQ(sent.size(), 2u);
  service->handleUDP(packet("Y", true), "192.168.1.10");  // a reply is never answered
  EXPECT_EQ(sent.size(), 2u);
  ASSERT_EQ(service->peers().size(), 2u);
  EXPECT_EQ(service->peers()[0].via, "UDP 广播");
  // Counts every datagram, including the repeated one and the reply that were not answered: three
  // from X and one from Y.
  EXPECT_EQ(service->recvCount(), 4);
  EXPECT_EQ(service->statusText(), "发现 2 台设备");
}

// Two separate filters are checked: our own id arriving from another address, and a foreign id
// arriving from our own address. Both datagrams are counted before being dropped, which the status
// text shows.
TEST_F(DiscoveryTest, OwnDatagramsCountButAddNothing) {
  service->handleUDP(packet(service->deviceId()), "192.168.1.20");
  service->handleUDP(packet("Z"), "192.168.1.7");
  EXPECT_TRUE(service->peers().empty());
  EXPECT_TRUE(sent.empty());
  EXPECT_EQ(service->recvCount(), 2);
  EXPECT_EQ(service->statusText(), "正在寻找附近设备…（收到 2 个发现包）端口 41789");
}

TEST_F(DiscoveryTest, DiscoverModesFilterPeers) {
  settings->setDiscoverMode(DiscoverMode::off);
  auto claim = packet("X", true);
  claim.phoneClaim = "192.168.1.50";
  service->handleUDP(claim, "192.168.1.9");
  service->handleUDP(packet("X"), "192.168.1.9");
  EXPECT_TRUE(service->peers().empty());
  EXPECT_EQ(phoneClaims, std::vector<std::string>{"192.168.1.50"});
  EXPECT_EQ(service->recvCount(), 2);
  service->list().addManual("  10.0.0.9 ", 41789);  // by hand always passes
  EXPECT_EQ(service->peers().size(), 1u);

  settings->setDiscoverMode(DiscoverMode::favorites);
  settings->setFavorites({{"F", "收藏机", "192.168.1.30", 41789}});
  service->handleUDP(packet("X"), "192.168.1.9");
  EXPECT_TRUE(sent.empty());  // a stranger gets no reply
  service->handleUDP(packet("F"), "192.168.1.30");
  EXPECT_EQ(sent, std::vector<std::string>{"192.168.1.30"});
  EXPECT_EQ(service->statusText(), "收藏范围内 2 台设备");
}

TEST_F(DiscoveryTest, UpsertMatchesByIdOrAddress) {
  auto& list = service->list();
  list.upsert(peer("bonjour-192.168.1.9-41789", "Mac", "192.168.1.9"));
  list.upsert(peer("X", "Mac", "192.168.1.9"));
  ASSERT_EQ(list.peers().size(), 1u);
  EXPECT_EQ(list.peers()[0].id, "X");
  list.upsert(peer("bonjour-192.168.1.9-41789", "Mac", "192.168.1.9"));
  EXPECT_EQ(list.peers()[0].id, "X");  // a made-up id never replaces a known one
  // A known id at a new address moves the existing entry instead of adding a second one.
  list.upsert(peer("X", "Mac", "192.168.1.44"));
  ASSERT_EQ(list.peers().size(), 1u);
  EXPECT_EQ(list.peers()[0].host, "192.168.1.44");
  list.upsert(peer("W", "Other", "192.168.1.44"));  // same address, new id: the later wins
  ASSERT_EQ(list.peers().size(), 1u);
  EXPECT_EQ(list.peers()[0].id, "W");
  // Neither our own address nor our own id may enter the list, so the count stays at one.
  list.upsert(peer("V", "Self", "192.168.1.7"));  // our own address
  list.upsert(peer(service->deviceId(), "Self", "192.168.1.8"));
  EXPECT_EQ(list.peers().size(), 1u);
}

TEST_F(DiscoveryTest, ExpiryPresenceAndCameOnline) {
  auto& list = service->list();
  list.upsert(peer("A", "A", "192.168.1.2"));
  list.upsert(peer("A", "A", "192.168.1.2"));
  EXPECT_EQ(cameOnline, std::vector<std::string>{"A"});
  now += seconds(45);
  list.prune();
  ASSERT_EQ(list.peers().size(), 1u);
  EXPECT_TRUE(list.peers()[0].online);
  now += milliseconds(1);
  list.prune();
  EXPECT_TRUE(list.peers().empty());

  PeerDevice phone = peer("phone-web", "手机", "192.168.1.50");
  list.upsert(phone);
  now += milliseconds(12001);
  list.prune();
  ASSERT_EQ(list.peers().size(), 1u);
  EXPECT_FALSE(list.peers()[0].online);  // offline after 12 s, kept until 45 s
  now += seconds(34);
  list.prune();
  EXPECT_TRUE(list.peers().empty());
  EXPECT_EQ(cameOnline, std::vector<std::string>{"A"});

  // Heard again after going offline: reported once more.
  list.upsert(peer("B", "B", "192.168.1.3"));
  now += seconds(50);
  list.refreshPresence();
  list.upsert(peer("B", "B", "192.168.1.3"));
  EXPECT_EQ(cameOnline, (std::vector<std::string>{"A", "B", "B"}));
}

TEST_F(DiscoveryTest, FavouritesStayListedAndSortFirst) {
  auto& list = service->list();
  settings->setFavorites({{"Z", "Zed", "192.168.1.60", 41789}});
  // Storing favourites does not list them by itself; the merge does, and it is repeated below
  // after they are cleared.
  list.mergeFavorites();
  list.upsert(peer("p10", "PC 10", "192.168.1.10"));
  list.upsert(peer("p2", "pc 2", "192.168.1.11"));
  std::vector<std::string> names;
  for (auto& p : list.peers()) names.push_back(p.name);
  // The favourite comes first even though it is offline. The rest sort by name without regard to
  // case and with numbers by value, so 2 comes before 10.
  EXPECT_EQ(names, (std::vector<std::string>{"Zed", "pc 2", "PC 10"}));
  EXPECT_FALSE(list.peers()[0].online);
  now += hours(2);
  list.prune();
  EXPECT_EQ(list.peers().size(), 1u);  // only the favourite is left
  settings->setFavorites({});
  list.mergeFavorites();
  list.prune();
  EXPECT_TRUE(list.peers().empty());
}

TEST_F(DiscoveryTest, HandAddedAddressIsNotOnlineUntilItAnswers) {
  auto& list = service->list();
  list.addManual("10.0.0.9", 41789);
  // Spaces are trimmed before comparing, so this is the same address and adds no second entry.
  list.addManual(" 10.0.0.9 ", 41789);
  ASSERT_EQ(list.peers().size(), 1u);
  EXPECT_EQ(list.peers()[0].id, "manual-10.0.0.9-41789");
  EXPECT_EQ(list.peers()[0].name, "10.0.0.9:41789");
  EXPECT_FALSE(list.peers()[0].online);  // nothing answered: not online
  now += hours(2);
  list.prune();
  ASSERT_EQ(list.peers().size(), 1u);  // never pruned
  // Blank after trimming, so it is ignored; only the IPv6 address below adds an entry.
  list.addManual("   ", 41789);
  list.addManual("[::1]", 46100);
  EXPECT_EQ(list.peers().size(), 2u);
  // IPv6 hosts are stored without brackets, which are put back only for display. The two empty
  // fields show that no device has answered there yet.
  EXPECT_EQ(settings->manualPeers(),
            (std::vector<ManualPeer>{{"10.0.0.9", 41789, "", ""}, {"::1", 46100, "", ""}}));
  EXPECT_TRUE(list.idAt("::1", 46100));
  auto six = std::find_if(list.peers().begin(), list.peers().end(), [](auto& p) { return p.host == "::1"; });
  ASSERT_NE(six, list.peers().end());
  EXPECT_EQ(six->name, "[::1]:46100");
}

// A typed address, then something happens at or near it: which entry is
// which afterwards, and what the settings keep.
TEST_F(DiscoveryTest, HandAddedAddressBecomesTheDeviceThatAnswersThere) {
  const std::string holder = "manual-127.0.0.1-46100";
  auto device = [&](const std::string& id, const std::string& host, uint16_t port) {
    PeerDevice p = peer(id, "电脑" + id, host);
    p.port = port;
    return p;
  };
  struct Case {
    const char* what;
    std::function<void(PeerList&)> contact;
    std::vector<std::string> ids;  // sorted ids afterwards
    std::string kept;  // the typed address's device id in the settings
    int rebound;  // times the entry became a device
    int claims;  // times the address was worth asking
  };
  const std::vector<Case> cases{
      {"answers at the typed address", [&](PeerList& l) { l.bindManual("127.0.0.1", 46100, device("X", "127.0.0.1", 46100)); },
       {"X"}, "X", 1, 0},
      {"heard of as itself first, then answers",
       [&](PeerList& l) {
         l.upsert(device("X", "127.0.0.1", 46100));
         l.bindManual("127.0.0.1", 46100, device("X", "127.0.0.1", 46100));
       },
       {"X"}, "X", 1, 1},
      {"a stranger announcing from another port", [&](PeerList& l) { l.upsert(device("Y", "127.0.0.1", 46101)); },
       {"Y", holder}, "", 0, 0},
      {"a stranger announcing from another host", [&](PeerList& l) { l.upsert(device("Y", "10.0.0.5", 46100)); },
       {"Y", holder}, "", 0, 0},
      {"a stranger answering at another address", [&](PeerList& l) { l.bindManual("127.0.0.1", 46101, device("Y", "", 0)); },
       {"Y", holder}, "", 0, 0},
      {"announcing the typed address is only a claim", [&](PeerList& l) { l.upsert(device("Y", "127.0.0.1", 46100)); },
       {"Y", holder}, "", 0, 1},
      {"a reserved id answering", [&](PeerList& l) {
         l.bindManual("127.0.0.1", 46100, device("manual-10.0.0.1-1", "", 0));
         l.bindManual("127.0.0.1", 46100, device("phone-web", "", 0));
         l.bindManual("127.0.0.1", 46100, device("tcp-127.0.0.1", "", 0));
       },
       {holder}, "", 0, 0},
      {"once bound, another answer there is another device",
       [&](PeerList& l) {
         l.bindManual("127.0.0.1", 46100, device("X", "127.0.0.1", 46100));
         l.bindManual("127.0.0.1", 46100, device("Y", "127.0.0.1", 46100));
       },
       {"X", "Y"}, "X", 1, 0},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    settings->setManualPeers({});
    settings->setFavorites({});
    int rebound = 0, claims = 0;
    // Claims count from the contact on, not from the typing.
    bool contacted = false;
    PeerListHooks hooks;
    hooks.onRebound = [&](const std::string& from, const std::string& to) {
      EXPECT_EQ(from, holder);
      EXPECT_EQ(to, "X");
      ++rebound;
    };
    hooks.onManualClaimed = [&](const std::string& host, uint16_t port) {
      if (!contacted) return;
      EXPECT_EQ(PeerDevice::addressText(host, port), "127.0.0.1:46100");
      ++claims;
    };
    PeerList list(*settings, "self", [this] { return now; }, hooks);
    list.addManual("127.0.0.1", 46100);
    contacted = true;
    c.contact(list);
    std::vector<std::string> ids;
    for (auto& p : list.peers()) ids.push_back(p.id);
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, c.ids);
    ASSERT_EQ(settings->manualPeers().size(), 1u);
    EXPECT_EQ(settings->manualPeers()[0].deviceId, c.kept);
    EXPECT_EQ(rebound, c.rebound);
    EXPECT_EQ(claims, c.claims);
    // The typed address is where the entry is, whoever answered.
    auto typed = list.idAt("127.0.0.1", 46100);
    ASSERT_TRUE(typed);
    EXPECT_EQ(*typed, c.kept.empty() ? holder : c.kept);
  }
}

TEST_F(DiscoveryTest, HandAddedDeviceOutlivesPruneAndRestartUntilRemoved) {
  auto& list = service->list();
  list.addManual("127.0.0.1", 46100);
  settings->toggleFavorite({"manual-127.0.0.1-46100", "127.0.0.1:46100", "127.0.0.1", 46100});
  PeerDevice x = peer("X", "书房", "127.0.0.1");
  x.port = 46100;
  list.bindManual("127.0.0.1", 46100, x);
  ASSERT_EQ(list.peers().size(), 1u);
  EXPECT_TRUE(list.peers()[0].online);
  EXPECT_EQ(list.peers()[0].name, "书房");
  EXPECT_EQ(cameOnline, std::vector<std::string>{"X"});
  // A favourite made of the address is the device's.
  EXPECT_TRUE(settings->isFavorite("X"));
  EXPECT_FALSE(settings->isFavorite("manual-127.0.0.1-46100"));

  // Heard from elsewhere, then silent past the window: back at the typed address, still listed.
  list.upsert(peer("X", "书房", "192.168.1.44"));
  EXPECT_EQ(list.peers()[0].host, "192.168.1.44");
  now += seconds(46);
  list.prune();
  ASSERT_EQ(list.peers().size(), 1u);
  EXPECT_FALSE(list.peers()[0].online);
  EXPECT_EQ(list.peers()[0].address(), "127.0.0.1:46100");
  EXPECT_EQ(list.manualToProbe(seconds(30)).size(), 1u);

  // A new run on the same settings file lists the device at its typed address.
  settings->setFavorites({});
  auto folder = home.config() / "tessora";
  SettingsStore again(std::make_shared<SettingsDomain>("disc", folder / "disc.json"),
                      CredentialStore::fileStore("disc", folder),
                      std::make_unique<LaunchAtLogin>(home.root() / "autostart"));
  PeerList restarted(again, "self", [this] { return now; });
  restarted.restoreManual();
  ASSERT_EQ(restarted.peers().size(), 1u);
  EXPECT_EQ(restarted.peers()[0].id, "X");
  EXPECT_EQ(restarted.peers()[0].name, "书房");
  EXPECT_EQ(restarted.peers()[0].address(), "127.0.0.1:46100");
  EXPECT_FALSE(restarted.peers()[0].online);
  now += hours(3);
  restarted.prune();
  EXPECT_EQ(restarted.peers().size(), 1u);

  // Removed: gone from the list and from the settings.
  EXPECT_TRUE(restarted.remove("X"));
  EXPECT_TRUE(restarted.peers().empty());
  EXPECT_TRUE(again.manualPeers().empty());
  EXPECT_FALSE(restarted.remove("X"));
}

// An address of this computer is never a device: typing one keeps nothing,
// lists nothing and asks nobody, so `peers --add` can say so instead of
// reporting an entry that never shows.
TEST_F(DiscoveryTest, OwnAddressIsNeverKeptOrAsked) {
  int claims = 0;
  PeerListHooks hooks;
  hooks.onManualClaimed = [&](const std::string&, uint16_t) { ++claims; };
  PeerList list(*settings, "self", [this] { return now; }, hooks);
  list.setLocalIPs({"10.0.0.2"});
  for (auto host : {"10.0.0.2", " 10.0.0.2 ", "0.0.0.0"}) {
    SCOPED_TRACE(host);
    list.addManual(host, 41789);
    EXPECT_TRUE(list.peers().empty());
    EXPECT_TRUE(settings->manualPeers().empty());
    EXPECT_FALSE(list.idAt("10.0.0.2", 41789));
  }
  EXPECT_EQ(claims, 0);
  // Kept by an earlier run, before this computer had that address: listed
  // nowhere, and not asked.
  settings->setManualPeers({{"10.0.0.2", 41789, "", ""}, {"10.0.0.9", 41789, "", ""}});
  list.restoreManual();
  ASSERT_EQ(list.peers().size(), 1u);
  EXPECT_EQ(list.manualToProbe(seconds(30)),
            (std::vector<std::pair<std::string, uint16_t>>{{"10.0.0.9", 41789}}));
}

TEST_F(DiscoveryTest, AddressesScansAndPhoneClaims) {
  EXPECT_EQ(DiscoveryService::addressScore("192.168.1.7"), 300);
  EXPECT_EQ(DiscoveryService::addressScore("10.0.0.5"), 200);
  EXPECT_EQ(DiscoveryService::addressScore("172.20.0.1"), 150);
  EXPECT_EQ(DiscoveryService::addressScore("8.8.8.8"), 40);
  for (auto name : {"docker0", "veth12ab", "br-1234", "virbr0", "vmnet8", "tailscale0", "lo", "wg0", "utun3"})
    EXPECT_TRUE(DiscoveryService::isVirtualInterface(name)) << name;
  for (auto name : {"eth0", "enp3s0", "wlan0", "wlp2s0"}) EXPECT_FALSE(DiscoveryService::isVirtualInterface(name));
  // The last octet simply becomes 255, which treats the network as a /24.
  EXPECT_EQ(DiscoveryService::directedBroadcast("10.0.0.5"), "10.0.0.255");

  service->list().setLocalIPs({"192.168.1.7", "10.0.0.5"});
  auto targets = service->scanTargets();
  // Each local address gives 254 hosts, 1 to 254, so two give 508; leaving out our own two makes
  // 506.
  ASSERT_EQ(targets.size(), 506u);
  EXPECT_EQ(targets.front(), "192.168.1.1");
  EXPECT_EQ(std::count(targets.begin(), targets.end(), "192.168.1.7"), 0);
  EXPECT_EQ(std::count(targets.begin(), targets.end(), "10.0.0.5"), 0);
  // The first network fills indexes 0 to 252 because our own address is skipped, so the second
  // starts at 253.
  EXPECT_EQ(targets[253], "10.0.0.1");

  service->broadcastPhoneClaim("192.168.1.50");
  auto once = sent.size();
  EXPECT_GT(once, 0u);
  // The clock has not moved, so repeating the same claim at once sends nothing more.
  service->broadcastPhoneClaim("192.168.1.50");
  EXPECT_EQ(sent.size(), once);
}

}  // namespace
}  // namespace tessora

namespace tessora {
namespace {

TEST(DnsSdRecords, ServicesBecomePeers) {
  auto now = Clock::now();
  // One peer is made per usable address: loopback and link-local ones are left out, so four
  // addresses give two peers in their given order.
  auto peers = peersFromService("客厅", 41789, {{"id", "X"}, {"name", "客厅电脑"}, {"http", "8080"}, {"os", "Linux"}},
                                {"192.168.1.9", "127.0.0.1", "169.254.3.3", "10.0.0.2"}, now);
  ASSERT_EQ(peers.size(), 2u);
  EXPECT_EQ(peers[0].id, "X");
  EXPECT_EQ(peers[0].name, "客厅电脑");
  EXPECT_EQ(peers[0].httpPort, 8080);
  EXPECT_EQ(peers[0].via, "局域网名字");
  EXPECT_EQ(peers[1].host, "10.0.0.2");
  // Without an id in the record one is built from address and port. "x12" is no number, so the
  // HTTP port falls back to 41788, and a missing os gets a general word.
  auto bare = peersFromService("Mac", 41789, {{"http", "x12"}}, {"192.168.1.9"}, now);
  ASSERT_EQ(bare.size(), 1u);
  EXPECT_EQ(bare[0].id, "bonjour-192.168.1.9-41789");
  EXPECT_EQ(bare[0].httpPort, 41788);
  EXPECT_EQ(bare[0].os, "电脑");
  // Port 0 yields no peers at all, while a port too large for 16 bits is capped at 65535.
  EXPECT_TRUE(peersFromService("Mac", 0, {}, {"192.168.1.9"}, now).empty());
  EXPECT_EQ(peersFromService("Mac", 70000, {}, {"192.168.1.9"}, now)[0].port, 65535);
}

TEST(DnsSdRecords, MissingDaemonMeansOff) {
  // No Avahi daemon answers in the test environment's private bus-less setup.
  if (std::getenv("DBUS_SYSTEM_BUS_ADDRESS")) GTEST_SKIP() << "a system bus is configured";
  DnsSd dns;
  bool started = dns.start({"x", 1, {}}, true, [](PeerDevice) {});
  if (started) GTEST_SKIP() << "an Avahi daemon is running here";
  EXPECT_FALSE(dns.running());
  // stop must also be callable after start has returned false.
  dns.stop();
}

}  // namespace
}  // namespace tessora
