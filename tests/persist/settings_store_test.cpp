/*
 * Checks SettingsStore from the outside: what it loads from a settings file, what its setters
 * write back, and what a new store or a separate process then reads. Ordinary values live in a
 * JSON file named after the domain, while the PIN and the Wi-Fi password go to a credential store,
 * here a private file beside it. The launch-at-login switch acts on a desktop entry in the
 * autostart folder. The fixture keeps all of this under a temporary home, and files written by
 * hand must be in place before open() loads them.
 */
#include "persist/settings_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <array>
#include <cstdio>
#include <fstream>

#include <nlohmann/json.hpp>

#include "core/chunk_plan.h"
#include "persist/atomic_file.h"
#include "temp_home.h"

namespace tessora {
namespace {

namespace fs = std::filesystem;

class SettingsTest : public ::testing::Test {
 protected:
  // A store as the application makes it, with the file credential store and a
  // private autostart folder.
  std::unique_ptr<SettingsStore> open(const std::string& name = SettingsDomain::standardName) {
    auto domain = SettingsDomain::open(name);
    // Each call builds a new SettingsStore, so a second open() with the same name shows what was
    // saved rather than what the first object still holds in memory.
    return std::make_unique<SettingsStore>(domain,
                                           CredentialStore::fileStore(name, home.config() / "tessora"),
                                           std::make_unique<LaunchAtLogin>(home.root() / "autostart"));
  }
  // Writes a settings file by hand, as a user or an older version would.
  void handWrite(const std::string& json, const std::string& name = SettingsDomain::standardName) {
    fs::create_directories(home.config() / "tessora");
    std::ofstream(home.config() / "tessora" / (name + ".json")) << json;
  }
  // A missing file reads as empty text, which the JSON parser rejects with an exception, so tests
  // that parse the result also notice that nothing was written.
  std::string settingsText() { return readWholeFile(home.config() / "tessora" / "com.tessora.app.json").value_or(""); }

  testing::TempHome home;
};

TEST_F(SettingsTest, FreshDomainDefaults) {
  auto s = open();
  EXPECT_EQ(s->receiveMode(), ReceiveMode::ask);
  EXPECT_FALSE(s->autoAccept());
  EXPECT_TRUE(s->autoCopyText());
  EXPECT_EQ(s->port(), 41789);
  EXPECT_EQ(s->maxConnections(), 8);
  EXPECT_EQ(s->discoverMode(), DiscoverMode::everyone);
  EXPECT_TRUE(s->favorites().empty());
  EXPECT_EQ(s->pin(), "");
  EXPECT_FALSE(s->launchAtLogin());
  // The widening to 64 bits has to come before the shift: 4 << 30 is 4294967296, which does not
  // fit in a 32-bit int.
  EXPECT_EQ(s->storeCodeByteLimit(), int64_t(4) << 30);
  EXPECT_EQ(s->uploadFreeReserve(), int64_t(1) << 30);
  const std::string suffix = " 的Tessora";
  // This has to stop the test on failure. With a shorter name the subtraction below would wrap
  // round, and substr would throw. It also demands some text in front of the suffix.
  ASSERT_GT(s->deviceName().size(), suffix.size());
  EXPECT_EQ(s->deviceName().substr(s->deviceName().size() - suffix.size()), suffix);
  EXPECT_EQ(s->receiveFolder(), home.root() / "Downloads" / "Tessora");
  EXPECT_TRUE(fs::is_directory(s->receiveFolder()));  // created at start
}

TEST_F(SettingsTest, ReceiveFolderFollowsTheXdgDownloadFolder) {
  fs::create_directories(home.config());
  // $HOME is written literally, so the store has to expand it itself; the result is then the 下载
  // folder under the temporary home, with Tessora added.
  std::ofstream(home.config() / "user-dirs.dirs") << "XDG_DOWNLOAD_DIR=\"$HOME/下载\"\n";
  EXPECT_EQ(open()->receiveFolder(), home.root() / "下载" / "Tessora");
}

TEST_F(SettingsTest, StoredValuesLoadByTheirRules) {
  // Favourites are stored as an object whose "$data" key holds Base64 text, so their rows encode
  // the inner JSON first and then place it in the settings JSON. A favourite without a host does
  // not load.
  struct Case {
    const char* name;
    std::string json;
    std::function<void(const SettingsStore&)> check;
  };
  // Unusable numbers fall back to the default and are not clamped: port 70000 gives 41789, not
  // 65535, and maxConnections 0 gives 8. Zero is not treated alike everywhere: a
  // storeCodeByteLimit of 0 becomes the default, while an uploadFreeReserve of 0 is kept and only
  // a negative one is replaced.
  const Case cases[] = {
      {"autoAccept without mode", R"({"autoAccept":true})",
       [](auto& s) { EXPECT_EQ(s.receiveMode(), ReceiveMode::autoAccept); }},
      {"unknown mode", R"({"receiveMode":"sometimes"})", [](auto& s) { EXPECT_EQ(s.receiveMode(), ReceiveMode::ask); }},
      {"fav mode", R"({"receiveMode":"fav","autoAccept":true})",
       [](auto& s) { EXPECT_EQ(s.receiveMode(), ReceiveMode::fav); }},
      {"port 0", R"({"port":0})", [](auto& s) { EXPECT_EQ(s.port(), 41789); }},
      {"port -5", R"({"port":-5})", [](auto& s) { EXPECT_EQ(s.port(), 41789); }},
      {"port too big", R"({"port":70000})", [](auto& s) { EXPECT_EQ(s.port(), 41789); }},
      {"port as text", R"({"port":"x"})", [](auto& s) { EXPECT_EQ(s.port(), 41789); }},
      {"maxConnections 0", R"({"maxConnections":0})", [](auto& s) { EXPECT_EQ(s.maxConnections(), 8); }},
      {"maxConnections 64", R"({"maxConnections":64})", [](auto& s) { EXPECT_EQ(s.maxConnections(), 64); }},
      {"byte limit 0", R"({"storeCodeByteLimit":0})",
       [](auto& s) { EXPECT_EQ(s.storeCodeByteLimit(), int64_t(4) << 30); }},
      {"byte limit 1000", R"({"storeCodeByteLimit":1000})", [](auto& s) { EXPECT_EQ(s.storeCodeByteLimit(), 1000); }},
      {"reserve -1", R"({"uploadFreeReserve":-1})", [](auto& s) { EXPECT_EQ(s.uploadFreeReserve(), int64_t(1) << 30); }},
      {"reserve 0", R"({"uploadFreeReserve":0})", [](auto& s) { EXPECT_EQ(s.uploadFreeReserve(), 0); }},
      {"autoCopyText false", R"({"autoCopyText":false})", [](auto& s) { EXPECT_FALSE(s.autoCopyText()); }},
      {"discover junk", R"({"discoverMode":"nobody"})",
       [](auto& s) { EXPECT_EQ(s.discoverMode(), DiscoverMode::everyone); }},
      {"discover off", R"({"discoverMode":"off"})", [](auto& s) { EXPECT_EQ(s.discoverMode(), DiscoverMode::off); }},
      {"empty name kept", R"({"deviceName":""})", [](auto& s) { EXPECT_EQ(s.deviceName(), ""); }},
      {"favourite without host",
       R"({"favorites":{"$data":")" + base64Encode(bytesOf(R"([{"id":"a","name":"A","port":1}])")) + R"("}})",
       [](auto& s) { EXPECT_TRUE(s.favorites().empty()); }},
      {"good favourite",
       R"({"favorites":{"$data":")" + base64Encode(bytesOf(R"([{"name":"A","id":"a","port":1,"host":"h"}])")) + R"("}})",
       [](auto& s) { EXPECT_EQ(s.favorites(), (std::vector<FavoritePeer>{{"a", "A", "h", 1}})); }},
      {"no typed addresses in an older file", R"({"port":41789})", [](auto& s) { EXPECT_TRUE(s.manualPeers().empty()); }},
      {"typed addresses: the usable ones, each once",
       R"({"manualPeers":[{"host":"127.0.0.1","port":46100},{"host":"127.0.0.1","port":46100,"deviceId":"D"},)"
       R"({"host":"::1","port":46101,"deviceId":"D6","name":"书房"},{"host":"","port":1},{"host":"h","port":0},)"
       R"({"host":"h","port":70000},{"host":"a b","port":5},"x",{"port":5},)"
       R"({"host":"10.0.0.2","port":5,"deviceId":"manual-10.0.0.2-5","name":"冒名"},)"
       R"({"host":"10.0.0.3","port":5,"deviceId":"phone-web"},{"host":"10.0.0.4","port":5,"name":"无主"}]})",
       [](auto& s) {
         EXPECT_EQ(s.manualPeers(), (std::vector<ManualPeer>{{"127.0.0.1", 46100, "", ""},
                                                             {"::1", 46101, "D6", "书房"},
                                                             {"10.0.0.2", 5, "", ""},
                                                             {"10.0.0.3", 5, "", ""},
                                                             {"10.0.0.4", 5, "", ""}}));
       }},
      {"typed addresses not a list", R"({"manualPeers":{"host":"h","port":1}})",
       [](auto& s) { EXPECT_TRUE(s.manualPeers().empty()); }},
      {"not json at all", "\x01garbage{", [](auto& s) { EXPECT_EQ(s.port(), 41789); }},
      {"empty file", "", [](auto& s) { EXPECT_EQ(s.maxConnections(), 8); }},
      {"array instead of object", "[1,2]", [](auto& s) { EXPECT_EQ(s.receiveMode(), ReceiveMode::ask); }},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Each row gets a domain of its own, case0, case1 and so on, so no row can see values or
    // secrets stored by an earlier one.
    std::string name = "case" + std::to_string(n++);
    handWrite(c.json, name);
    auto s = open(name);
    // The checks run inside lambdas, where a failure alone would not tell which row was being
    // tested. The trace adds the row's name until the end of this pass.
    SCOPED_TRACE(c.name);
    c.check(*s);
  }
}

TEST_F(SettingsTest, DamagedFileIsRepairedByTheNextWrite) {
  // The text breaks off in the middle of the object. The store still opens, and the next setter
  // writes a complete file in its place.
  handWrite("{\"port\": 4");
  auto s = open();
  s->setPort(5000);
  auto j = nlohmann::json::parse(settingsText());
  EXPECT_EQ(j["port"], 5000);
}

TEST_F(SettingsTest, ReceiveModeAndAutoAcceptMirrorEachOther) {
  auto s = open();
  s->setReceiveMode(ReceiveMode::autoAccept);
  EXPECT_TRUE(s->autoAccept());
  // Switching auto-accept off leaves autoAccept mode for ask.
  s->setAutoAccept(false);
  EXPECT_EQ(s->receiveMode(), ReceiveMode::ask);
  s->setReceiveMode(ReceiveMode::fav);
  // In fav mode autoAccept already reads false, so setting it to false must not disturb the mode.
  // Setting it to true does replace fav.
  s->setAutoAccept(false);
  EXPECT_EQ(s->receiveMode(), ReceiveMode::fav);
  s->setAutoAccept(true);
  EXPECT_EQ(s->receiveMode(), ReceiveMode::autoAccept);
  auto j = nlohmann::json::parse(settingsText());
  // Both keys are written, and the mode's stored text is "auto", not the enumerator's name.
  EXPECT_EQ(j["receiveMode"], "auto");
  EXPECT_EQ(j["autoAccept"], true);
}

TEST_F(SettingsTest, AutoAcceptDecisions) {
  auto s = open();
  s->setFavorites({{"fav-id", "客厅电脑", "10.0.0.2", 41789}});
  struct Case {
    ReceiveMode mode;
    std::string id, name;
    AutoDecision expected;
  };
  // Outside fav mode the favourites make no difference: off refuses even a listed device, and ask
  // still asks about it. In fav mode the id must match exactly, so "FAV-ID" is not "fav-id".
  const Case cases[] = {
      {ReceiveMode::autoAccept, "x", "y", AutoDecision::accept},
      {ReceiveMode::off, "fav-id", "客厅电脑", AutoDecision::refuse},
      {ReceiveMode::ask, "fav-id", "客厅电脑", AutoDecision::ask},
      {ReceiveMode::fav, "fav-id", "other", AutoDecision::accept},
      // A name is anyone's to take: only the id (and key) makes a favourite.
      {ReceiveMode::fav, "other-id", "客厅电脑", AutoDecision::ask},
      {ReceiveMode::fav, "stranger", "陌生人", AutoDecision::ask},
      {ReceiveMode::fav, "FAV-ID", "客厅电脑 ", AutoDecision::ask},
  };
  for (const auto& c : cases) {
    s->setReceiveMode(c.mode);
    // The caller is built from the id alone. The row's name appears only in the failure message,
    // so it cannot influence the decision.
    EXPECT_EQ(s->shouldAutoAccept(CallerIdentity{c.id, std::nullopt, true}), c.expected)
        << rawValue(c.mode) << " " << c.id << " " << c.name;
  }
}

TEST_F(SettingsTest, FavouritesToggleAndPersist) {
  auto s = open();
  // The phone-web entry cannot become a favourite; toggling it leaves the list empty.
  s->toggleFavorite({"phone-web", "手机", "", 0});
  EXPECT_TRUE(s->favorites().empty());
  s->toggleFavorite({"a", "A", "10.0.0.1", 41789});
  // Taken while only "a" is a favourite. Adding and then removing "b" must bring the file back to
  // exactly these bytes, not merely to an equal list.
  auto stored = settingsText();
  s->toggleFavorite({"b", "B", "10.0.0.2", 41790});
  EXPECT_TRUE(s->isFavorite("b"));
  s->toggleFavorite({"b", "B", "10.0.0.2", 41790});
  EXPECT_FALSE(s->isFavorite("b"));
  EXPECT_EQ(settingsText(), stored);
  auto again = open();
  EXPECT_EQ(again->favorites(), (std::vector<FavoritePeer>{{"a", "A", "10.0.0.1", 41789}}));
}

TEST_F(SettingsTest, ObserversHearBeforeTheChange) {
  auto s = open();
  std::vector<std::pair<std::string, uint16_t>> seen;
  // The observer reads the port while the signal is being delivered. It sees 41789, although
  // setPort(5000) is already running, because the signal goes out before the value is stored.
  s->willChange.connect([&](const std::string& key) { seen.emplace_back(key, s->port()); });
  s->setPort(5000);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0], (std::pair<std::string, uint16_t>{"port", 41789}));
}

TEST_F(SettingsTest, SecretsStayOutOfTheSettingsFile) {
  auto s = open();
  s->setPin("8642");
  s->setStoreWifiPassword("pa:ss;word");
  // An ordinary value is set as well, so the settings file has been written and the searches below
  // have text to look through.
  s->setDeviceName("办公室");
  EXPECT_EQ(settingsText().find("8642"), std::string::npos);
  EXPECT_EQ(settingsText().find("pa:ss"), std::string::npos);
  auto secrets = home.config() / "tessora" / "com.tessora.app.secrets.json";
  struct stat st;
  ASSERT_EQ(stat(secrets.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto again = open();
  EXPECT_EQ(again->pin(), "8642");
  EXPECT_EQ(again->storeWifiPassword(), "pa:ss;word");
  again->setPin("");
  // An empty PIN removes the stored one. The fallback to empty text lets this check hold whether
  // the secrets file is rewritten or deleted.
  EXPECT_EQ(readWholeFile(secrets).value_or("").find("8642"), std::string::npos);
  EXPECT_EQ(open()->pin(), "");
}

TEST_F(SettingsTest, DamagedSecretsFileLoadsEmptyAndIsRepaired) {
  fs::create_directories(home.config() / "tessora");
  auto secrets = home.config() / "tessora" / "com.tessora.app.secrets.json";
  // Cut off inside the value, so the part "12" must not be taken for a PIN.
  std::ofstream(secrets) << "{\"pin\": 12";
  auto s = open();
  EXPECT_EQ(s->pin(), "");
  s->setPin("9753");
  // Read through a new store, so the PIN has to come from the repaired file and not from the
  // memory of the first one.
  EXPECT_EQ(open()->pin(), "9753");
  EXPECT_NE(readWholeFile(secrets).value_or("").find("9753"), std::string::npos);
}

TEST_F(SettingsTest, PlainSecretsMigrateIntoTheCredentialStore) {
  handWrite(R"({"pin":"1357","storeWifiPassword":"wifi-pw","port":5000})");
  auto s = open();
  EXPECT_EQ(s->pin(), "1357");
  EXPECT_EQ(s->storeWifiPassword(), "wifi-pw");
  // Opening the store is enough to move the secrets: no setter has run, yet both values are
  // already gone from the plain file.
  EXPECT_EQ(settingsText().find("1357"), std::string::npos);
  EXPECT_EQ(settingsText().find("wifi-pw"), std::string::npos);
  // The port next to them stays, so the move takes out the two secrets and leaves the other
  // settings in place.
  EXPECT_NE(settingsText().find("5000"), std::string::npos);
  // The plain copy no longer exists by now, so this PIN can come only from the credential store.
  EXPECT_EQ(open()->pin(), "1357");
}

TEST_F(SettingsTest, WritesLeaveNoTemporaryFiles) {
  auto s = open();
  // The value changes on each pass, from 1 to 20, so no call repeats the number set just before
  // it.
  for (int i = 0; i < 20; ++i) s->setMaxConnections(i + 1);
  for (auto& e : fs::directory_iterator(home.config() / "tessora"))
    EXPECT_EQ(e.path().filename().string().find(".tmp-"), std::string::npos) << e.path();
}

TEST_F(SettingsTest, SnapshotCopiesTheTransferSettings) {
  auto s = open();
  s->setPin("1");
  s->setPort(4000);
  s->setReceiveFolder(home.root() / "in");
  s->setMaxConnections(3);
  Snapshot snap(*s);
  // Changed after the snapshot was taken. The snapshot still says 4000, so a holder of it is not
  // affected by later edits to the settings.
  s->setPort(4001);
  EXPECT_EQ(snap.port, 4000);
  EXPECT_EQ(snap.pin, "1");
  EXPECT_EQ(snap.receiveFolder, home.root() / "in");
  EXPECT_EQ(snap.maxConnections, 3);
  EXPECT_EQ(snap.deviceName, s->deviceName());
}

TEST_F(SettingsTest, SecondProcessReadsBackEveryValue) {
  {
    // This store lives only inside the block and is gone before the other process starts, so what
    // that process prints has to come from the files.
    auto s = open();
    s->setDeviceName("二号机");
    s->setReceiveFolder(home.root() / "收件");
    s->setReceiveMode(ReceiveMode::fav);
    s->setFavorites({{"a", "A", "10.0.0.1", 1}});
    s->setPin("2468");
    s->setPort(40000);
    // Values such as 12 connections or port 40000 differ from the defaults of 8 and 41789. A
    // setting that failed to save would show up as its default.
    s->setMaxConnections(12);
    s->setDiscoverMode(DiscoverMode::favorites);
    s->setAutoCopyText(false);
    s->setStoreRelayURL("https://relay.example/x");
    s->setStorePublicURL("http://shop.example:8080");
    s->setStoreWifiName("店;网");
    s->setStoreWifiPassword("pw");
    s->setStoreCodeByteLimit(int64_t(5) << 30);
    s->setUploadFreeReserve(12345);
    s->setManualPeers({{"127.0.0.1", 46100, "", ""}, {"::1", 46101, "D6", "书房"}});
  }
  // A separate process on the same files prints what it loads.
  std::string cmd = std::string(TESSORA_SETTINGS_DUMP) + " " + (home.config() / "tessora").string();
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  // The loop below ends when fread returns 0 at the end of the output. Reading everything before
  // pclose means the helper is not cut off while it still has output to write.
  std::array<char, 4096> buf;
  while (size_t n = fread(buf.data(), 1, buf.size(), p)) out.append(buf.data(), n);
  // pclose hands back the helper's exit status. A failed run stops the test here, before its
  // output is parsed as JSON.
  ASSERT_EQ(pclose(p), 0);
  auto j = nlohmann::json::parse(out);
  EXPECT_EQ(j["deviceName"], "二号机");
  EXPECT_EQ(j["receiveFolder"], (home.root() / "收件").string());
  EXPECT_EQ(j["receiveMode"], "fav");
  EXPECT_EQ(j["autoAccept"], false);
  EXPECT_EQ(j["favorites"], encodeFavorites({{"a", "A", "10.0.0.1", 1}}));
  EXPECT_EQ(j["pin"], "2468");
  EXPECT_EQ(j["port"], 40000);
  EXPECT_EQ(j["maxConnections"], 12);
  EXPECT_EQ(j["discoverMode"], "favorites");
  EXPECT_EQ(j["autoCopyText"], false);
  EXPECT_EQ(j["storeRelayURL"], "https://relay.example/x");
  EXPECT_EQ(j["storePublicURL"], "http://shop.example:8080");
  EXPECT_EQ(j["storeWifiName"], "店;网");
  EXPECT_EQ(j["storeWifiPassword"], "pw");
  EXPECT_EQ(j["storeCodeByteLimit"], int64_t(5) << 30);
  EXPECT_EQ(j["uploadFreeReserve"], 12345);
  // Empty fields are left out when typed addresses are encoded: the first entry has only host and
  // port, while the second also carries its id and name.
  EXPECT_EQ(j["manualPeers"], nlohmann::json::parse(R"([{"host":"127.0.0.1","port":46100},)"
                                                    R"({"host":"::1","port":46101,"deviceId":"D6","name":"书房"}])"));
}

TEST_F(SettingsTest, LaunchAtLoginWritesAndRemovesTheAutostartEntry) {
  auto s = open();
  auto entry = home.root() / "autostart" / "tessora.desktop";
  s->setLaunchAtLogin(true);
  auto text = readWholeFile(entry);
  ASSERT_TRUE(text);
  EXPECT_NE(text->find("Exec=\""), std::string::npos);
  EXPECT_NE(text->find("Type=Application"), std::string::npos);
  s->setLaunchAtLogin(false);
  // Switching off deletes the entry, and a new store then reports the switch as off.
  EXPECT_FALSE(fs::exists(entry));
  EXPECT_FALSE(open()->launchAtLogin());
}

TEST_F(SettingsTest, LaunchAtLoginReadsEntriesTheDesktopSwitchedOff) {
  // Either marker can switch an entry off, and Hidden=true wins even beside
  // X-GNOME-Autostart-enabled=true. Spaces around the equals sign and a carriage return at the
  // line end are tolerated. A commented line, or one in another group, has no effect.
  struct Case {
    std::string entry;
    bool enabled;
  } cases[] = {
      {"[Desktop Entry]\nType=Application\nExec=tessora\n", true},
      {"[Desktop Entry]\nExec=tessora\nX-GNOME-Autostart-enabled=true\n", true},
      {"[Desktop Entry]\nExec=tessora\nHidden=false\n", true},
      {"[Desktop Entry]\nExec=tessora\nHidden=true\n", false},
      {"[Desktop Entry]\nExec=tessora\nHidden = true\r\n", false},
      {"[Desktop Entry]\nExec=tessora\nX-GNOME-Autostart-enabled=false\n", false},
      {"[Desktop Entry]\nX-GNOME-Autostart-enabled=true\nHidden=true\n", false},
      // Only the main group counts.
      {"[Desktop Entry]\nExec=tessora\n[Desktop Action x]\nHidden=true\n", true},
      {"[Desktop Entry]\nExec=tessora\n# Hidden=true\n", true},
  };
  auto folder = home.root() / "autostart-cases";
  fs::create_directories(folder);
  LaunchAtLogin launch(folder);
  // The folder exists but holds no entry yet, and that counts as off.
  EXPECT_FALSE(launch.isEnabled());
  for (auto& c : cases) {
    // Each row overwrites the same entry file, and the stream closes at the end of the statement,
    // so isEnabled() reads the complete new text.
    std::ofstream(launch.entry(), std::ios::trunc) << c.entry;
    EXPECT_EQ(launch.isEnabled(), c.enabled) << c.entry;
  }
  // Switching off removes a switched-off entry too.
  std::ofstream(launch.entry(), std::ios::trunc) << "[Desktop Entry]\nHidden=true\n";
  launch.setEnabled(false);
  EXPECT_FALSE(fs::exists(launch.entry()));
}

TEST_F(SettingsTest, LaunchAtLoginFailureKeepsTheStoredValue) {
  // A file where the autostart folder should be makes the write fail.
  std::ofstream(home.root() / "autostart") << "not a folder";
  auto s = open();
  // The failure must not reach the caller as an exception. The chosen value is kept all the same,
  // in this store and, as the last check shows, in the next one opened.
  EXPECT_NO_THROW(s->setLaunchAtLogin(true));
  EXPECT_TRUE(s->launchAtLogin());
  EXPECT_TRUE(open()->launchAtLogin());
}

}  // namespace
}  // namespace tessora
