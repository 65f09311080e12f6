// Store codes: the hub's rules with an injected clock, the booth routes and
// the local-network rule over real loopback sockets, the Wi-Fi join code,
// and the counter-side controller with the router stubbed out.
#include "booth/booth_hub.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <future>
#include <regex>
#include <set>
#include <thread>

#include <asio/executor_work_guard.hpp>

#include "booth/store_booth.h"
#include "booth/store_page.h"
#include "booth/store_wifi.h"
#include "persist/settings_store.h"
#include "raw_client.h"
#include "temp_home.h"
#include "web/gateway_threads.h"
#include "web/http_gateway.h"
#include "web/local_network.h"
#include "web/page_language.h"
#include "web/qr_code.h"
#include "test_bytes.h"

namespace tessora::testing {
namespace {

namespace fs = std::filesystem;

// The tries of a table row, in order.
template <class T>
std::vector<T> joined(std::initializer_list<std::vector<T>> parts) {
  // The list's elements are const, so the rows are copied out, and an empty part adds nothing.
  std::vector<T> out;
  for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

using namespace std::chrono_literals;

// A hand-moved clock, so that lockouts and expiries of minutes or hours pass without waiting. The
// value is atomic because the route tests move it from the test thread while the hub may read it
// on a network thread.
struct Clock {
  std::atomic<double> t{1'800'000'000};
  // The returned function keeps a pointer to this Clock, so the Clock must outlive every hub given
  // it. The fixtures hold it as a member for that reason.
  std::function<double()> fn() {
    return [this] { return t.load(); };
  }
};

// Each test builds its own hub from config(), as a local that is gone before the temporary home
// and the clock it uses.
class HubTest : public ::testing::Test {
 protected:
  TempHome home;
  Clock clock;
  BoothConfig config() {
    BoothConfig c;
    c.tempFolder = home.root();
    c.clock = clock.fn();
    return c;
  }
};

TEST_F(HubTest, OpenMakesACodeOfTheRightShape) {
  BoothHub hub(config());
  // The base address has a leading space, two trailing slashes and a newline. All of them must be
  // gone before the path is appended, or the link in the QR code would break.
  auto s = hub.open("打印店", " http://203.0.113.9:41788// \n");
  EXPECT_TRUE(std::regex_match(s.id, std::regex("[0-9a-f]{10}")));
  EXPECT_TRUE(std::regex_match(s.pin, std::regex("[0-9]{4}")));
  EXPECT_TRUE(std::regex_match(s.token, std::regex("[0-9a-f]{24}")));
  EXPECT_EQ(s.url, "http://203.0.113.9:41788/b/" + s.id + "?p=" + s.pin);
  // Exact comparison of doubles works here because the clock stands still and both values are
  // whole numbers far below the range where a double loses units.
  EXPECT_EQ(s.expires, clock.t + 7200);
  EXPECT_FALSE(s.remote);
  EXPECT_TRUE(fs::is_directory(BoothHub::scratchFolder(home.root(), s.id)));
  // The same shop name opened twice must still get a second id, since both codes can be live at
  // once in one hub.
  EXPECT_NE(hub.open("打印店", "http://x").id, s.id);
}

TEST_F(HubTest, AdmissionExpiryAndClosing) {
  BoothHub hub(config());
  // Filled by position: id, PIN, token, shop name, link, remote flag, expiry, files. The PIN
  // starts with zeros on purpose, to catch any comparison made on numbers.
  StoreSession s{"abcdef0123", "0042", "t0k3n", "店里", "u", true, clock.t + 100, {}};
  hub.adopt(s);
  EXPECT_EQ(hub.info(s.id, "0042"), "店里");
  // PINs are compared as text: "42" is not "0042", and a leading space is not trimmed away. There
  // are just four wrong tries here, one short of the count that locks an address.
  for (auto pin : {"42", "", "0043", " 0042"}) EXPECT_EQ(hub.info(s.id, pin), std::nullopt) << pin;
  EXPECT_EQ(hub.info("other", "0042"), std::nullopt);

  // A wrong token leaves the code open. An empty token, as passed further down, closes it without
  // a match, and closing also removes the code's scratch folder.
  hub.close(s.id, "wrong");
  EXPECT_EQ(hub.info(s.id, "0042"), "店里");
  hub.close(s.id, "");
  EXPECT_EQ(hub.info(s.id, "0042"), std::nullopt);
  EXPECT_FALSE(fs::exists(BoothHub::scratchFolder(home.root(), s.id)));

  auto fresh = hub.open("店里", "http://h");
  // The expiry instant itself still counts as open: at exactly 7200 seconds the PIN is accepted,
  // and one second later it is not.
  clock.t = clock.t + 7200;
  EXPECT_EQ(hub.info(fresh.id, fresh.pin), "店里");
  clock.t = clock.t + 1;
  EXPECT_EQ(hub.info(fresh.id, fresh.pin), std::nullopt);
  EXPECT_EQ(hub.session(fresh.id), std::nullopt);  // swept
}

// Wrong PINs lock the guessing address (an IPv6 host by its /64) and never
// the code; enough of them in all retire it: void for every newcomer, open
// to the customers it let in, announced once.
TEST_F(HubTest, WrongPinsLockAddressesAndRetireTheCode) {
  // One visit to the code. The tries of a row run in order against one hub, and each one changes
  // the counts the next one meets, so they cannot be reordered.
  struct Try {
    double after;  // seconds after the previous try
    std::string from;
    bool rightPin;
    bool admitted;  // expected
  };
  // Makes one wrong try from each of n consecutive addresses, with no time between them. With n 5
  // and first 1 the host parts run from 1 to 5, so no IPv4 address collects more than one strike,
  // while hosts sharing a /64 add up.
  auto wrongs = [](int n, const std::string& prefix, int first = 0) {
    std::vector<Try> out;
    for (int i = 0; i < n; ++i) out.push_back({0, prefix + std::to_string(first + i), false, false});
    return out;
  };
  struct Case {
    const char* name;
    std::vector<Try> tries;
    // Expected calls of the retirement callback. In the fourth row 60 more wrong PINs follow the
    // retirement, and the number must stay at 1.
    int retirements;  // announced
  };
  // The lock lasts 600 seconds. In the first row the right PIN fails 599 seconds after the fifth
  // wrong one, and works 2 seconds later, at 601. In the last row the 5 wrong PINs given with an
  // empty address lock nothing but still count: with the 45 that follow they make 50 and retire
  // the code.
  const std::vector<Case> cases = {
      {"the fifth wrong PIN locks that address alone, for the lockout",
       joined<Try>({std::vector<Try>(5, Try{0, "198.51.100.7", false, false}),
             {{0, "198.51.100.7", true, false}, {0, "198.51.100.8", true, true}, {0, "192.168.1.20", true, true},
              {599, "198.51.100.7", true, false}, {2, "198.51.100.7", true, true}}}),
       0},
      {"IPv6: the hosts of one /64 share one count; the next /64 does not",
       joined<Try>({wrongs(5, "2001:db8:1:2::", 1),
             {{0, "2001:db8:1:2::99", true, false}, {0, "2001:db8:1:3::1", true, true},
              {0, "::ffff:192.0.2.1", true, true}}}),
       0},
      {"49 wrong in all from many addresses: newcomers still get in",
       joined<Try>({wrongs(49, "203.0.113."), {{0, "192.168.1.30", true, true}}}), 0},
      {"the 50th retires the code: void for newcomers, open to those it let in",
       joined<Try>({{{0, "192.168.1.20", true, true}},
             wrongs(50, "203.0.113."),
             {{0, "192.168.1.99", true, false},
              {0, "192.168.1.20", true, true},
              {0, "192.168.1.20", false, false},
              {300, "203.0.113.1", true, false},
              {0, "192.168.1.20", true, true}},
             wrongs(60, "198.51.100.")}),
       1},
      {"this computer's own checks: never locked, and nothing it lets in survives a retirement",
       joined<Try>({{{0, "", false, false}, {0, "", false, false}, {0, "", false, false}, {0, "", false, false},
              {0, "", false, false}, {0, "", true, true}},
             wrongs(45, "203.0.113."),
             {{0, "", true, false}}}),
       1},
  };
  for (const auto& c : cases) {
    // A fresh hub for each row keeps strikes and locks from leaking into the next. The clock is
    // shared and just moves on, which does no harm because the code is opened after that.
    BoothHub hub(config());
    std::vector<std::string> retired;
    hub.setOnRetired([&](const std::string& id) { retired.push_back(id); });
    auto s = hub.open("店里", "http://h");
    // The PIN is random, so a fixed wrong PIN would now and then be the right one. Picking between
    // two values rules that out.
    std::string wrong = s.pin == "1111" ? "2222" : "1111";
    for (size_t i = 0; i < c.tries.size(); ++i) {
      const auto& t = c.tries[i];
      // The clock moves before the try, so a row's delay is the time since the previous try and
      // not since the start.
      clock.t = clock.t + t.after;
      EXPECT_EQ(hub.info(s.id, t.rightPin ? s.pin : wrong, t.from).has_value(), t.admitted)
          << c.name << ": try " << i << " from \"" << t.from << "\"";
    }
    // Compares with a list holding the code's id once for each expected announcement, so a
    // repeated announcement fails the test as surely as a missing one.
    EXPECT_EQ(retired, std::vector<std::string>(c.retirements, s.id)) << c.name;
    EXPECT_EQ(hub.isRetired(s.id), c.retirements > 0) << c.name;
  }
}

// The counter's codes share one memory of guessers: an address locked while
// guessing at one code is locked for the code that replaced it, so each
// replacement costs a guesser new addresses, while a new customer gets in.
TEST_F(HubTest, GuessersStayLockedAcrossCodes) {
  struct Try {
    int code;  // 0: the first code, 1: the one opened after it
    double after;
    std::string from;
    bool rightPin;
    bool admitted;
  };
  // Makes each address give its wrong PINs in one run before the next address starts, with host
  // numbers from 1. So wrongs(0, 11, 5, ...) is 55 tries at the first code, and the tenth address
  // gives the 50th.
  auto wrongs = [](int code, int addresses, int each, const std::string& prefix) {
    std::vector<Try> out;
    for (int a = 0; a < addresses; ++a)
      for (int i = 0; i < each; ++i) out.push_back({code, 0, prefix + std::to_string(a + 1), false, false});
    return out;
  };
  struct Case {
    const char* name;
    // How many address groups the hub may remember. Most rows leave plenty of room, and the last
    // one allows 3 to reach the full-table rule.
    size_t maxGroups;
    std::vector<Try> tries;
    std::vector<bool> retired;  // per code
  };
  // In the first row the second code also receives 55 wrong PINs, from the same addresses, and is
  // not retired: tries from a locked address do not count against a code. In the fourth row 4
  // strikes at one code and 1 at the other make the 5 that lock, while 4 strikes followed by one
  // 601 seconds later do not.
  const std::vector<Case> cases = {
      {"the 11 addresses that retired a code cannot touch the next; a new customer gets in", 4096,
       joined<Try>({wrongs(0, 11, 5, "203.0.113."), wrongs(1, 11, 5, "203.0.113."),
             {{1, 0, "203.0.113.3", true, false}, {1, 0, "192.168.1.30", true, true}}}),
       {true, false}},
      {"new addresses can retire the next code too", 4096,
       joined<Try>({wrongs(0, 10, 5, "203.0.113."), wrongs(1, 10, 5, "198.51.100."),
             {{1, 0, "192.168.1.30", true, false}}}),
       {true, true}},
      {"a /64 locked at one code is locked at the next", 4096,
       joined<Try>({wrongs(0, 5, 1, "2001:db8:1:2::"),
             {{1, 0, "2001:db8:1:2::77", true, false}, {1, 0, "2001:db8:1:3::1", true, true}}}),
       {false, false}},
      {"strikes add up across codes; a slip long ago is forgotten", 4096,
       joined<Try>({wrongs(0, 1, 4, "203.0.113."),
             {{1, 0, "203.0.113.1", false, false}, {1, 0, "203.0.113.1", true, false}},
             wrongs(0, 1, 4, "198.51.100."),
             {{1, 601, "198.51.100.1", false, false}, {1, 0, "198.51.100.1", true, true}}}),
       {false, false}},
      {"a second lock lasts twice as long", 4096,
       joined<Try>({wrongs(0, 1, 5, "203.0.113."),
             {{1, 601, "203.0.113.1", true, true}},
             wrongs(1, 1, 5, "203.0.113."),
             {{1, 1199, "203.0.113.1", true, false}, {1, 2, "203.0.113.1", true, true}}}),
       {false, false}},
      {"a full table: guessers it cannot hold count against the code, nobody else is locked", 3,
       joined<Try>({wrongs(0, 3, 5, "203.0.113."),
             wrongs(1, 1, 7, "198.51.100."),
             {{1, 0, "198.51.100.1", true, true}, {0, 0, "203.0.113.1", true, false}},
             wrongs(1, 43, 1, "192.0.2."),
             {{1, 0, "192.168.1.30", true, false}, {0, 0, "192.168.1.31", true, true}}}),
       {false, true}},
  };
  // Two more rows by numbers. A second lock lasts 1200 seconds: refused at 1199, admitted at 1201.
  // With room for 3 groups, three locked addresses fill the table, a fourth gives 7 wrong PINs
  // without being locked, and 43 more strangers bring the second code to 50 and retire it. The
  // first code has 15 and stays open.
  for (const auto& c : cases) {
    auto cfg = config();
    cfg.maxGroups = c.maxGroups;
    BoothHub hub(cfg);
    std::vector<std::string> retired;
    hub.setOnRetired([&](const std::string& id) { retired.push_back(id); });
    // Both codes are open from the start, so a row can go back and forth between them. Only the
    // memory of addresses is shared; each code has its own PIN and its own total.
    std::vector<StoreSession> codes{hub.open("店里", "http://h"), hub.open("店里", "http://h")};
    for (size_t i = 0; i < c.tries.size(); ++i) {
      const auto& t = c.tries[i];
      const auto& s = codes[t.code];
      clock.t = clock.t + t.after;
      std::string wrong = s.pin == "1111" ? "2222" : "1111";
      EXPECT_EQ(hub.info(s.id, t.rightPin ? s.pin : wrong, t.from).has_value(), t.admitted)
          << c.name << ": try " << i << " at code " << t.code << " from " << t.from;
    }
    for (size_t k = 0; k < codes.size(); ++k) {
      EXPECT_EQ(hub.isRetired(codes[k].id), c.retired[k]) << c.name << ": code " << k;
      // The callback list mixes both codes, so announcements are counted by id: one for a retired
      // code, none for the other.
      EXPECT_EQ(std::count(retired.begin(), retired.end(), codes[k].id), c.retired[k] ? 1 : 0) << c.name;
    }
  }
}

// A retired code serves the customers it let in for ten minutes, or until
// the counter closes its codes; a code not retired is left alone.
TEST_F(HubTest, ARetiredCodeEndsAfterTenMinutesOrWhenClosed) {
  // The two ways a retired code ends are run on separate hubs, because either one would hide the
  // other.
  for (bool closing : {false, true}) {
    BoothHub hub(config());
    auto old = hub.open("店里", "http://h");
    auto current = hub.open("店里", "http://h");
    // These two customers must be let in before the flood. Once the code is retired, only
    // addresses already admitted can show that it still serves someone.
    ASSERT_EQ(hub.info(old.id, old.pin, "192.168.1.20"), "店里");
    ASSERT_EQ(hub.info(current.id, current.pin, "192.168.1.21"), "店里");
    std::string wrong = old.pin == "1111" ? "2222" : "1111";
    // Fifty addresses with one wrong PIN each: none of them reaches a lock, so it is the total
    // alone that retires the code.
    for (int i = 0; i < 50; ++i) hub.info(old.id, wrong, "203.0.113." + std::to_string(i));
    ASSERT_TRUE(hub.isRetired(old.id));
    // 599 seconds is just inside the ten minutes. Without closing, 2 more seconds bring it to 601
    // and past the end.
    clock.t = clock.t + 599;
    EXPECT_EQ(hub.info(old.id, old.pin, "192.168.1.20"), "店里") << closing;
    if (closing) {
      hub.closeRetired();
    } else {
      clock.t = clock.t + 2;
    }
    EXPECT_EQ(hub.info(old.id, old.pin, "192.168.1.20"), std::nullopt) << closing;
    EXPECT_EQ(hub.info(current.id, current.pin, "192.168.1.21"), "店里") << closing;
    // Ending the retired code must not touch the current one, so its expiry is compared as well as
    // its admission.
    EXPECT_EQ(hub.session(current.id)->expires, current.expires);
  }
}

TEST_F(HubTest, OddIdsGetNoFolder) {
  BoothHub hub(config());
  // A leftover folder of an earlier run, and a relay id that walks out of it.
  auto victim = home.root() / "victim";
  // The folder an id with parent steps would reach if it were joined to a path unchecked. The file
  // inside shows whether anything was deleted.
  fs::create_directories(victim);
  std::ofstream(victim / "keep.txt") << "keep";
  // The folder for "old" has to exist: the system resolves parent steps only through real
  // directories. Without it the odd path would lead nowhere and the test would pass whatever the
  // hub did.
  fs::create_directories(BoothHub::scratchFolder(home.root(), "old"));
  StoreSession odd{"old/../../../victim", "1", "t", "x", "", true, clock.t + 100, {}};
  hub.adopt(odd);
  // Closing with the right token and the sweep in the next open() are two separate chances to
  // remove a folder, and neither may follow the id outwards.
  hub.close(odd.id, "t");
  hub.open("店里", "http://h");  // sweeps
  EXPECT_TRUE(fs::exists(victim / "keep.txt"));
}

TEST_F(HubTest, FilesAndTrimSlash) {
  BoothHub hub(config());
  auto s = hub.open("店里", "http://h");
  // The unnamed stream is destroyed at the end of the statement, which flushes the 5 bytes before
  // the hub looks at the file's size.
  std::ofstream(home.root() / "a.pdf") << "12345";
  hub.noteLocalFile(s.id, home.root() / "a.pdf");
  // A file noted for an id the hub does not know is dropped quietly and must not end up with
  // another code.
  hub.noteLocalFile("unknown", home.root() / "a.pdf");
  auto files = hub.session(s.id)->files;
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].name, "a.pdf");
  EXPECT_EQ(files[0].size, 5);
  EXPECT_EQ(files[0].at, clock.t);
  // Outer blanks and newlines go first and then all trailing slashes, so a text of slashes alone
  // becomes empty. A slash in the middle stays.
  struct Case {
    std::string in, out;
  } cases[] = {{"http://a/", "http://a"}, {"  http://a///\n", "http://a"}, {"", ""}, {"///", ""}, {"a/b", "a/b"}};
  for (auto& c : cases) EXPECT_EQ(BoothHub::trimSlash(c.in), c.out) << c.in;
}

TEST(LocalNetworkTest, Ranges) {
  // The computer's own networks, given as prefixes, count as local even when they are public
  // ranges.
  LocalNetwork own({{asio::ip::make_address("203.0.113.0"), 24}, {asio::ip::make_address("2001:db8:1::"), 64}});
  // The rows sit on both sides of each edge. The private /12 starting at 172.16 ends before
  // 172.32, and the shared /10 starting at 100.64 ends before 100.128. An IPv4 address mapped into
  // IPv6 is judged by the IPv4 part, so a mapped public address is still outside.
  struct Case {
    const char* address;
    bool local;
  } cases[] = {
      {"127.0.0.2", true},   {"10.1.2.3", true},       {"172.16.0.1", true},  {"172.32.0.1", false},
      {"192.168.5.5", true}, {"169.254.1.1", true},    {"100.64.0.1", true},  {"100.128.0.1", false},
      {"8.8.8.8", false},    {"203.0.113.77", true},   {"203.0.114.1", false}, {"::1", true},
      {"fe80::1", true},     {"fd00::5", true},        {"2001:db8:1::9", true}, {"2001:db8:2::9", false},
      {"::ffff:8.8.8.8", false}, {"::ffff:192.168.1.1", true},
  };
  for (auto& c : cases) EXPECT_EQ(own.contains(asio::ip::make_address(c.address)), c.local) << c.address;
}

TEST(StoreWifiTest, Payload) {
  // Semicolons and colons separate the fields of the join code, so those inside a name or password
  // get a backslash. Otherwise a phone would cut the name off at "Shop".
  EXPECT_EQ(StoreWifi::payload("Shop;1", "pa:ss"), "WIFI:S:Shop\\;1;T:WPA;P:pa\\:ss;;");
  // Quotes, commas and backslashes are escaped too, and the blanks around the name are trimmed
  // before that.
  EXPECT_EQ(StoreWifi::payload(" a\"b,c\\ ", "x"), "WIFI:S:a\\\"b\\,c\\\\;T:WPA;P:x;;");
  // A password of blanks alone means an open network: the type becomes nopass and the password
  // field is left out. A blank name gives no code at all, even with a password.
  EXPECT_EQ(StoreWifi::payload("Shop", "   "), "WIFI:S:Shop;T:nopass;;");
  EXPECT_EQ(StoreWifi::payload("   ", "secret"), std::nullopt);
}

TEST(StoreWifiTest, CurrentNetworkName) {
  using Out = std::optional<std::string>;
  // Stands in for running a command: it picks the prepared output by the program's name. An empty
  // optional plays a command that gave no result.
  auto runner = [](Out nmcli, Out iwgetid) {
    return [=](const std::vector<std::string>& argv) -> Out { return argv[0] == "nmcli" ? nmcli : iwgetid; };
  };
  // The nmcli output is tried first and only its "yes" line counts; the escaped colon in it
  // becomes a plain one. With no such line the name comes from iwgetid. A redacted name or a "not
  // associated" line is no name, so the result is empty instead of a join code for a network that
  // does not exist.
  struct Case {
    Out nmcli, iwgetid, name;
  } cases[] = {
      {"no:Other\nyes:Shop\\:WiFi\n", std::nullopt, "Shop:WiFi"},
      {"no:Other\n", "店里网\n", "店里网"},
      {std::nullopt, "Cafe\n", "Cafe"},
      {std::nullopt, "wlan0     ESSID:off/any  not associated\n", std::nullopt},
      {"yes:<redacted>\n", "", std::nullopt},
      {std::nullopt, std::nullopt, std::nullopt},
  };
  for (auto& c : cases) EXPECT_EQ(StoreWifi::fillCurrentSSID(runner(c.nmcli, c.iwgetid)), c.name);
}

// Draws the symbol as a greyscale PGM image and has the separate program zbarimg read it, so the
// QR encoder is checked by a decoder that shares no code with it.
std::string zbarDecode(const QrMatrix& qr, const fs::path& image) {
  // Each module becomes 4 by 4 pixels, with the margin of 4 light modules a QR reader needs on
  // every side. A symbol of 21 modules gives (21 + 8) * 4 = 116 pixels.
  int scale = 4, quiet = 4, side = (qr.size + 2 * quiet) * scale;
  std::ofstream out(image, std::ios::binary);
  out << "P5\n" << side << " " << side << "\n255\n";
  // Pixels map back to modules by dividing by the scale and taking off the margin: x 0 is module
  // -4 and x 16 is module 0. The matrix is therefore also asked for positions outside itself, and
  // those must come back light.
  for (int y = 0; y < side; ++y)
    for (int x = 0; x < side; ++x) out.put(qr.at(x / scale - quiet, y / scale - quiet) ? char(0) : char(255));
  // Closed before the decoder starts, so that it reads a complete image and not one partly held in
  // the buffer.
  out.close();
  // The bytes as they are in the symbol: zbar would otherwise guess a charset.
  FILE* p = ::popen(("/usr/bin/zbarimg --raw -q -Sbinary " + image.string()).c_str(), "r");
  std::string text;
  char buf[512];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) text.append(buf, n);
  ::pclose(p);
  // Removes the one line end that zbarimg prints after the symbol's content.
  if (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

TEST(StoreWifiTest, JoinCodeReadsBack) {
  // The decoder is an optional program, so a machine without it skips the test instead of failing
  // it.
  if (::access("/usr/bin/zbarimg", X_OK) != 0) GTEST_SKIP() << "zbarimg missing";
  TempHome home;
  // Latin-1 when every character fits (é is one byte), UTF-8 for Chinese.
  auto cafe = *StoreWifi::payload("Café;1", "pw:1");
  EXPECT_EQ(zbarDecode(makeTextQr(cafe), home.root() / "wifi.pgm"), "WIFI:S:Caf\xE9\\;1;T:WPA;P:pw\\:1;;");
  // An empty password makes this an open network. The Chinese name cannot be written in Latin-1,
  // so the bytes read back must equal the UTF-8 payload itself.
  auto shop = *StoreWifi::payload("店里网", "");
  EXPECT_EQ(zbarDecode(makeTextQr(shop), home.root() / "wifi.pgm"), shop);
}

// ---- the booth routes over loopback ----

struct Reply {
  std::string status, body, head;
  bool answered = false;
  bool varies() const { return head.find("\r\nVary: Accept-Language\r\n") != std::string::npos; }
};

Reply ask(uint16_t port, const std::string& raw, const char* from = nullptr) {
  Reply r;
  std::string all;
  try {
    RawClient c(port, from);
    c.send(raw);
    all = c.readAll();
  } catch (const std::exception&) {
    return r;
  }
  auto end = all.find("\r\n\r\n");
  if (end == std::string::npos) return r;
  r.answered = true;
  r.status = all.substr(9, all.find("\r\n") - 9);
  r.body = all.substr(end + 4);
  r.head = all.substr(0, end + 4);
  return r;
}

class BoothRoutesTest : public ::testing::Test, public GatewayThreads {
 protected:
  void SetUp() override {
    settings = std::make_unique<SettingsStore>(SettingsDomain::open("booth", home.config()),
                                               CredentialStore::fileStore("booth", home.config()),
                                               std::make_unique<LaunchAtLogin>(home.root() / "autostart"));
    settings->setDeviceName("复印店");
    settings->setReceiveFolder(folder);
    GatewayConfig gc;
    gc.listenPort = 0;
    gc.idle = 300ms;
    gc.closeDelay = 50ms;
    gc.tempFolder = home.root();
    // 127.0.0.2 plays a customer on the internet, through a mapped port.
    gc.isLocal = [](const asio::ip::address& a) { return a.to_string() != "127.0.0.2"; };
    // A disk of a known size: the machine's own fills and empties with other tests.
    gc.freeSpace = [](const fs::path&) { return std::optional<uint64_t>(diskFree); };
    BoothConfig bc;
    bc.tempFolder = home.root();
    bc.clock = clock.fn();
    hub = std::make_shared<BoothHub>(bc);
    auto hooks = BoothHub::gatewayHooks(hub);
    hooks.onBoothSaved = [this](const fs::path& p) {
      std::lock_guard<std::mutex> g(mutex);
      boothSaved.push_back(p.string());
    };
    hooks.onFileSaved = [this](const fs::path& p) {
      std::lock_guard<std::mutex> g(mutex);
      phoneSaved.push_back(p.string());
    };
    gateway = HTTPGateway::create(loop, net, *settings, gc, std::move(hooks));
    gateway->start();
    ASSERT_TRUE(gateway->isListening());
    port = gateway->listeningPort();
    code = hub->open("复印店", "http://127.0.0.1:" + std::to_string(port));
  }
  void TearDown() override {
    gateway.reset();
    stopThreads();
  }
  // Callbacks are posted before the answer goes out: one more hop flushes them.
  void flushMain() {
    std::promise<void> done;
    loop.post([&] { done.set_value(); });
    done.get_future().wait();
  }
  std::string upload(const std::string& id, const std::string& pin, const std::string& name,
                     const std::string& body, const char* from = nullptr) {
    auto r = ask(port,
                      "POST /b/" + id + "/upload?name=" + name + "&p=" + pin +
                          " HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body,
                      from);
    return r.status + " " + r.body;
  }

  static constexpr uint64_t diskFree = uint64_t(64) << 30;
  TempHome home;
  Clock clock;
  fs::path folder = home.root() / "收件";
  std::unique_ptr<SettingsStore> settings;
  std::shared_ptr<HTTPGateway> gateway;
  std::shared_ptr<BoothHub> hub;
  StoreSession code;
  uint16_t port = 0;
  std::mutex mutex;
  std::vector<std::string> boothSaved, phoneSaved;
};

const std::string okUpload = R"(200 OK {"ok":true,"isComplete":true})";
const std::string wrongPinText = "口令不对，请看店里屏幕上的四位数字再输一次";
const std::string lockedTenMinutes = "口令输错太多次，请 10 分钟后再试";

TEST_F(BoothRoutesTest, PageInfoAndUploads) {
  auto page = ask(port, "GET /b/" + code.id + " HTTP/1.1\r\n\r\n");
  EXPECT_EQ(page.status, "200 OK");
  EXPECT_EQ(page.body, std::string(storePage()));
  // The page is the same for every id. Whether the code exists is found out only when the page
  // asks the info route, so an unknown id still gets the page.
  EXPECT_EQ(ask(port, "GET /b/anything HTTP/1.1\r\n\r\n").body, std::string(storePage()));
  // Just one path part is accepted after /b/. A further one is not taken for part of the id.
  auto two = ask(port, "GET /b/" + code.id + "/x HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  EXPECT_EQ(two.status + " " + two.body, "404 Not Found 找不到页面");

  auto info = ask(port, "GET /api/booth/" + code.id + "/info?p=" + code.pin + " HTTP/1.1\r\n\r\n");
  EXPECT_EQ(info.body, R"({"ok":true,"name":"复印店"})");
  auto bad = ask(port, "GET /api/booth/" + code.id + "/info HTTP/1.1\r\n\r\n");
  EXPECT_EQ(bad.body, R"({"ok":false,"error":"请输入店里屏幕上的四位口令","reason":"noPin"})");

  // The name is percent-decoded before it is used. In the second upload it holds slashes, and
  // these become subfolders of the receive folder, so a customer's folder keeps its shape.
  EXPECT_EQ(upload(code.id, code.pin, "%E5%90%88%E5%90%8C.pdf", "contract"), okUpload);
  EXPECT_EQ(upload(code.id, code.pin, "%E8%B5%84%E6%96%99/%E7%AC%AC%E4%B8%80%E7%AB%A0/a.docx", "doc"), okUpload);
  EXPECT_EQ(readFile(folder / "合同.pdf"), "contract");
  EXPECT_EQ(readFile(folder / "资料/第一章/a.docx"), "doc");
  // The file list and the callbacks are filled on the main loop, possibly after the client has its
  // answer. Without this hop the counts below could be read too early.
  flushMain();
  auto files = hub->session(code.id)->files;
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[0].name, "合同.pdf");
  EXPECT_EQ(files[1].path, (folder / "资料/第一章/a.docx").string());
  {
    std::lock_guard<std::mutex> g(mutex);
    EXPECT_EQ(boothSaved.size(), 2u);
    EXPECT_TRUE(phoneSaved.empty());  // the booth callback, not the phone one
  }
  // A customer's file is not offered to phones.
  EXPECT_TRUE(gateway->outbox().snapshot("").first.empty());
}

TEST_F(BoothRoutesTest, VoidCodesAndBrokenUploadsSaveNothing) {
  std::string wrong = code.pin == "1234" ? "4321" : "1234";
  EXPECT_EQ(upload(code.id, wrong, "x.pdf", "x"), "400 Bad Request " + wrongPinText);
  // An unknown id gets the same answer as a closed code, even with a PIN that is right for another
  // one.
  EXPECT_EQ(upload("nosuchcode", code.pin, "x.pdf", "x"), "400 Bad Request 这个码已经作废");
  // Declared 100 bytes, sent 3 and stalled: not a file.
  auto r = ask(port, "POST /b/" + code.id + "/upload?name=half.pdf&p=" + code.pin +
                              " HTTP/1.1\r\nContent-Length: 100\r\n\r\nabc");
  // The idle limit ends the stalled upload. The 3 bytes that came must not be left behind as a
  // file, which the last check of this test covers.
  EXPECT_EQ(r.status + " " + r.body, "500 Internal Server Error 保存失败");
  hub->close(code.id, code.token);
  EXPECT_EQ(upload(code.id, code.pin, "late.pdf", "x"), "400 Bad Request 这个码已经作废");
  auto info = ask(port, "GET /api/booth/" + code.id + "/info?p=" + code.pin + " HTTP/1.1\r\n\r\n");
  // A void code carries no "reason" field, unlike the answers about a PIN.
  EXPECT_EQ(info.body, R"({"ok":false,"error":"这个码已经作废"})");
  std::error_code ec;
  // No folder at all is as good as an empty one, since nothing has to create it when no upload
  // succeeds.
  EXPECT_TRUE(fs::is_empty(folder, ec) || !fs::exists(folder));
}

TEST_F(BoothRoutesTest, FromOutsideOnlyTheBoothAnswers) {
  const char* outside = "127.0.0.2";
  // A real file is put in the outbox first. With its true id in the requests below, a 404 comes
  // from the caller's address and not from an id that does not exist.
  auto id = gateway->outbox().enqueue({[&] {
    std::ofstream(home.root() / "secret.txt") << "for phones only";
    return home.root() / "secret.txt";
  }()});
  auto [files, texts] = gateway->outbox().snapshot("");
  // Pages, interfaces, downloads, OPTIONS and the phone upload all get the same plain 404, so from
  // outside they look like routes that do not exist.
  for (std::string raw : std::vector<std::string>{"GET / HTTP/1.1\r\n\r\n", "GET /api/outbox HTTP/1.1\r\n\r\n", "GET /api/info HTTP/1.1\r\n\r\n",
                          "GET /file/" + files[0].id + "/x HTTP/1.1\r\n\r\n", "GET /download?id=" + files[0].id + " HTTP/1.1\r\n\r\n",
                          "OPTIONS / HTTP/1.1\r\n\r\n", "POST /upload?name=evil.txt HTTP/1.1\r\nContent-Length: 4\r\n\r\nevil"}) {
    auto r = ask(port, raw, outside);
    EXPECT_EQ(r.status + " " + r.body, "404 Not Found 找不到页面") << raw;
  }
  EXPECT_FALSE(fs::exists(folder / "evil.txt"));
  // A route shaped like an upload without an id is refused like a void code.
  auto noId = ask(port, "POST /b/upload?p=1 HTTP/1.1\r\nContent-Length: 1\r\n\r\nx", outside);
  EXPECT_EQ(noId.status + " " + noId.body, "400 Bad Request 这个码已经作废");
  // Asking this computer to open a code, as one would ask a relay, has its own answer, which tells
  // the caller to use the desktop.
  auto relayOpen = ask(port, "POST /api/booth/open HTTP/1.1\r\n\r\n", outside);
  EXPECT_EQ(relayOpen.status + " " + relayOpen.body, "404 Not Found 请在电脑上点门店码");
  // The store code itself works from outside.
  EXPECT_EQ(ask(port, "GET /b/" + code.id + " HTTP/1.1\r\n\r\n", outside).status, "200 OK");
  EXPECT_EQ(upload(code.id, code.pin, "from-outside.pdf", "ok", outside), okUpload);
  // And inside, the phone routes still answer.
  EXPECT_EQ(ask(port, "GET /api/info HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n").status, "200 OK");
  // Another loopback address, which the injected rule counts as local: the rule looks at the
  // address and does not just let the default one through.
  EXPECT_EQ(ask(port, "GET /api/info HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", "127.0.0.3").status, "200 OK");
}

TEST_F(BoothRoutesTest, GuessingThePinIsCutShort) {
  std::string wrong = code.pin == "1234" ? "4321" : "1234";
  // The lock shows in the answer to the try that causes it: four answers say the PIN is wrong and
  // the fifth already says to wait.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(upload(code.id, wrong, "g.pdf", "g", "127.0.0.2"), "400 Bad Request " + wrongPinText);
  EXPECT_EQ(upload(code.id, wrong, "g.pdf", "g", "127.0.0.2"), "400 Bad Request " + lockedTenMinutes);
  // The right PIN from the guesser's address now gets the same answer as a wrong one.
  EXPECT_EQ(upload(code.id, code.pin, "g.pdf", "g", "127.0.0.2"), "400 Bad Request " + lockedTenMinutes);
  EXPECT_EQ(upload(code.id, wrong, "g.pdf", "g", "127.0.0.2"), "400 Bad Request " + lockedTenMinutes);
  // The lock belongs to the address, so a customer elsewhere gets in with the right PIN at the
  // same moment.
  EXPECT_EQ(upload(code.id, code.pin, "customer.pdf", "c", "127.0.0.5"), okUpload);
}

// What the store page is told, by reason: a short address without a PIN is
// asked for one and not counted; every PIN given is counted; a locked
// address is told so whatever it gives; only an unknown or closed code is void.
TEST_F(BoothRoutesTest, TheInfoAnswerSaysWhatThePageShows) {
  std::string wrong = code.pin == "1234" ? "4321" : "1234";
  auto info = [&](const std::string& id, const std::string& query, const char* from) {
    return ask(port, "GET /api/booth/" + id + "/info" + query + " HTTP/1.1\r\n\r\n", from).body;
  };
  const std::string askPin = R"({"ok":false,"error":"请输入店里屏幕上的四位口令","reason":"noPin"})";
  const std::string wrongPin = R"({"ok":false,"error":")" + wrongPinText + R"(","reason":"wrongPin"})";
  const std::string locked = R"({"ok":false,"error":")" + lockedTenMinutes + R"(","reason":"locked"})";
  // The minutes left are rounded up: 61 seconds into the 600-second lock 539 remain, which is
  // shown as 9 minutes.
  const std::string locked9 = R"({"ok":false,"error":"口令输错太多次，请 9 分钟后再试","reason":"locked"})";
  const std::string admitted = R"({"ok":true,"name":"复印店"})";
  const std::string voidCode = R"({"ok":false,"error":"这个码已经作废"})";
  struct Try {
    std::string id, query;
    const char* from;
    double after;  // seconds
    std::string expected;
  };
  // The unknown id comes first and is void with or without a PIN, so a visitor is never asked for
  // the PIN of a code that is not there.
  std::vector<Try> tries = {
      {"nosuchcode", "", "127.0.0.2", 0, voidCode},
      {"nosuchcode", "?p=" + code.pin, "127.0.0.2", 0, voidCode},
  };
  // Asking without a PIN, however often, locks nobody.
  for (int i = 0; i < 8; ++i) tries.push_back({code.id, i % 2 ? "" : "?p=", "127.0.0.3", 0, askPin});
  tries.push_back({code.id, "?p=" + code.pin, "127.0.0.3", 0, admitted});
  for (int i = 0; i < 4; ++i) tries.push_back({code.id, "?p=" + wrong, "127.0.0.4", 0, wrongPin});
  // The fifth wrong PIN from this address locks it. After the delays of 61 and 540 seconds, 601
  // have passed and the right PIN works again. In between, another address is admitted.
  for (const auto& t : std::vector<Try>{
           {code.id, "?p=" + wrong, "127.0.0.4", 0, locked},
           {code.id, "?p=" + code.pin, "127.0.0.4", 0, locked},
           {code.id, "", "127.0.0.4", 61, locked9},
           {code.id, "?p=" + code.pin, "127.0.0.5", 0, admitted},
           {code.id, "?p=" + code.pin, "127.0.0.4", 540, admitted},
       })
    tries.push_back(t);
  for (size_t i = 0; i < tries.size(); ++i) {
    const auto& t = tries[i];
    clock.t = clock.t + t.after;
    EXPECT_EQ(info(t.id, t.query, t.from), t.expected) << "try " << i << ": " << t.id << t.query << " from " << t.from;
  }
  // A code retired by guessing tells newcomers to scan the new one; once closed it is void.
  for (int i = 0; i < 50; ++i) hub->info(code.id, wrong, "203.0.113." + std::to_string(i));
  ASSERT_TRUE(hub->isRetired(code.id));
  EXPECT_EQ(info(code.id, "?p=" + code.pin, "127.0.0.6"),
            R"({"ok":false,"error":"这个码已停用，请扫店里屏幕上的新码","reason":"retired"})");
  EXPECT_EQ(upload(code.id, code.pin, "late.pdf", "x", "127.0.0.6"), "400 Bad Request 这个码已停用，请扫店里屏幕上的新码");
  hub->closeRetired();
  // Once closed, the code is void even to a visitor who gives no PIN, so the page stops asking for
  // one.
  EXPECT_EQ(info(code.id, "", "127.0.0.6"), voidCode);
  EXPECT_EQ(info(code.id, "?p=" + code.pin, "127.0.0.6"), voidCode);
}

// Cuts a body into HTTP chunks, each with its length in hexadecimal: 30,000 bytes in pieces of
// 10,000 give three chunks marked 2710. The closing zero chunk is left to the caller, so a test
// can hold an upload open and continue it later.
std::string chunked(const std::string& body, size_t piece) {
  std::string out;
  for (size_t at = 0; at < body.size(); at += piece) {
    // The last piece may be shorter than the rest, and its size line is made from its real length.
    auto part = body.substr(at, piece);
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", part.size());
    out += size + part + "\r\n";
  }
  return out;
}

// Everything in the receive folder, working files included.
std::vector<std::string> everyFile(const fs::path& folder) {
  std::vector<std::string> out;
  std::error_code ec;
  // Errors end the walk instead of throwing, so a folder that was never created reads as empty.
  for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec))
    if (it->is_regular_file()) out.push_back(fs::relative(it->path(), folder).string());
  // Directory order is not defined, and the tests compare with fixed lists.
  std::sort(out.begin(), out.end());
  return out;
}

// A customer whose browser asks for English is refused in English, minutes counted right.
TEST_F(BoothRoutesTest, RefusalsInTheCustomersLanguage) {
  const std::string english = "Accept-Language: en-GB,en;q=0.9\r\n";
  std::string wrong = code.pin == "1234" ? "4321" : "1234";
  auto info = [&](const std::string& id, const std::string& query) {
    auto r = ask(port, "GET /api/booth/" + id + "/info" + query + " HTTP/1.1\r\n" + english + "\r\n", "127.0.0.7");
    EXPECT_TRUE(r.varies());
    return r.body;
  };
  auto page = ask(port, "GET /b/" + code.id + " HTTP/1.1\r\n" + english + "\r\n");
  EXPECT_EQ(page.body, englishPage(storePage()));
  EXPECT_TRUE(page.varies());
  EXPECT_EQ(info("nosuchcode", ""), R"({"ok":false,"error":"This code is no longer valid"})");
  EXPECT_EQ(info(code.id, ""),
            R"({"ok":false,"error":"Enter the four-digit PIN shown on the shop's screen","reason":"noPin"})");
  const std::string wrongPin =
      R"({"ok":false,"error":"Wrong PIN; check the four digits on the shop's screen and enter them again","reason":"wrongPin"})";
  for (int i = 0; i < 4; ++i) EXPECT_EQ(info(code.id, "?p=" + wrong), wrongPin) << i;
  EXPECT_EQ(info(code.id, "?p=" + wrong),
            R"({"ok":false,"error":"Too many wrong PINs; try again in 10 minutes","reason":"locked"})");
  clock.t = clock.t + 541;
  EXPECT_EQ(info(code.id, "?p=" + code.pin),
            R"({"ok":false,"error":"Too many wrong PINs; try again in 1 minute","reason":"locked"})");
  auto refused = ask(port, "POST /b/" + code.id + "/upload?name=x.pdf&p=" + wrong +
                               " HTTP/1.1\r\nContent-Length: 1\r\n" + english + "\r\nx", "127.0.0.8");
  EXPECT_EQ(refused.status + " " + refused.body,
            "400 Bad Request Wrong PIN; check the four digits on the shop's screen and enter them again");
  EXPECT_EQ(everyFile(folder), std::vector<std::string>{});
}

// Waits (boundedly) until `done` holds.
template <class F>
bool waitFor(F done) {
  // At most 2000 pauses of 5 milliseconds, about ten seconds. The last call decides the result, so
  // a condition met during the final pause still counts.
  for (int i = 0; i < 2000 && !done(); ++i) std::this_thread::sleep_for(5ms);
  return done();
}

const std::string codeFull = "413 Payload Too Large 这个码能收的文件已经够多了，请让店员换一个码";

TEST_F(BoothRoutesTest, ACodeTakesItsBytesAndNoMore) {
  // Set before the code is opened. The default limit would need far larger bodies to reach.
  hub->setCodeByteLimit(100'000);
  auto c = hub->open("复印店", "http://127.0.0.1");
  // The framing is a set of complete header lines, each with its line end. Left empty, the request
  // declares no length and its body runs until the client stops writing.
  auto head = [&](const std::string& name, const std::string& framing) {
    return "POST /b/" + c.id + "/upload?name=" + name + "&p=" + c.pin + " HTTP/1.1\r\n" + framing + "\r\n";
  };
  auto send = [&](const std::string& raw) {
    auto r = ask(port, raw);
    return r.status + " " + r.body;
  };
  // Takes 60,000 of the 100,000 bytes. The next file of 40,001 is one byte too many, and the
  // chunked one of 30,000 brings the total to 90,000.
  EXPECT_EQ(upload(c.id, c.pin, "a.bin", std::string(60'000, 'a')), okUpload);
  // Counted: refused before a byte is taken, whatever the body would be.
  EXPECT_EQ(upload(c.id, c.pin, "b.bin", std::string(40'001, 'b')), codeFull);
  // Chunked and until-close: stopped where they cross the limit.
  EXPECT_EQ(send(head("c.bin", "Transfer-Encoding: chunked\r\n") + chunked(std::string(30'000, 'c'), 10'000) + "0\r\n\r\n"),
            okUpload);
  // With 10,000 bytes left, two chunks of 5,000 still fit and the third crosses the limit. The
  // whole file is then given up, including what had fitted.
  EXPECT_EQ(send(head("d.bin", "Transfer-Encoding: chunked\r\n") + chunked(std::string(20'000, 'd'), 5'000) + "0\r\n\r\n"),
            codeFull);
  {
    RawClient client(port);
    client.send(head("e.bin", "") + std::string(20'000, 'e'));
    // Closing only the sending side marks the end of a body without a length, and leaves the
    // connection open for the answer.
    client.endWrites();
    auto all = client.readAll();
    EXPECT_EQ(all.substr(9, all.find("\r\n") - 9), "413 Payload Too Large") << all;
  }
  // The first number is what finished files take and the second what is still under way. Refused
  // uploads must leave neither behind, nor a partial file in the folder.
  EXPECT_EQ(hub->bytes(c.id), (CodeBytes{90'000, 0}));
  EXPECT_EQ(everyFile(folder), (std::vector<std::string>{"a.bin", "c.bin"}));
  // What is left still goes in; the other code has its own count.
  EXPECT_EQ(upload(c.id, c.pin, "f.bin", std::string(10'000, 'f')), okUpload);
  // Exactly the last 10,000 bytes were taken before this, so reaching the limit is allowed and
  // only passing it is not. The fixture's own code then takes a file under a count of its own.
  EXPECT_EQ(upload(code.id, code.pin, "g.bin", std::string(60'000, 'g')), okUpload);
  flushMain();
  EXPECT_EQ(hub->bytes(c.id), (CodeBytes{100'000, 0}));
  EXPECT_EQ(hub->session(c.id)->files.size(), 3u);
  std::lock_guard<std::mutex> g(mutex);
  // Four files were saved in all: three for the limited code and one for the other.
  EXPECT_EQ(boothSaved.size(), 4u);
}

// A customer who declares nearly the whole limit and then trickles holds one
// step of it, not all of it: the next customer's file still fits.
TEST_F(BoothRoutesTest, ADeclaredLengthIsHeldAStepAtATime) {
  // Bytes are reserved for a long upload in steps of this size as it proceeds. Sizes here are
  // written in steps so that the test follows the constant if it changes.
  constexpr uint64_t step = UploadRoom::step;
  hub->setCodeByteLimit(int64_t(3 * step));
  auto c = hub->open("复印店", "http://127.0.0.1");
  RawClient trickler(port);
  // Declares 10 bytes less than the whole limit and sends a single byte, so the upload is accepted
  // and then stands still.
  trickler.send("POST /b/" + c.id + "/upload?name=big.bin&p=" + c.pin +
                " HTTP/1.1\r\nContent-Length: " + std::to_string(3 * step - 10) + "\r\n\r\nx");
  // Waits for the server to take the request, otherwise the next upload might come first and prove
  // nothing.
  ASSERT_TRUE(waitFor([&] { return hub->bytes(c.id)->underWay == step; }));
  EXPECT_EQ(upload(c.id, c.pin, "small.bin", std::string(100'000, 's')), "200 OK {\"ok\":true,\"isComplete\":true}");
  // What cannot fit whole is still refused before a file exists.
  EXPECT_EQ(upload(c.id, c.pin, "huge.bin", std::string(3 * step, 'h')), codeFull);
  // Dropping the connection must give the held step back and remove the partial file; only the
  // small file's 100,000 bytes remain counted.
  trickler.abort();
  ASSERT_TRUE(waitFor([&] { return hub->bytes(c.id)->underWay == 0; }));
  EXPECT_EQ(hub->bytes(c.id), (CodeBytes{100'000, 0}));
  EXPECT_EQ(everyFile(folder), std::vector<std::string>{"small.bin"});
}

// Two uploads under way at once cannot both count on the bytes that are left.
TEST_F(BoothRoutesTest, TwoUploadsRacingTheLimit) {
  hub->setCodeByteLimit(100'000);
  auto c = hub->open("复印店", "http://127.0.0.1");
  auto head = [&](const std::string& name, const std::string& framing) {
    return "POST /b/" + c.id + "/upload?name=" + name + "&p=" + c.pin + " HTTP/1.1\r\n" + framing + "\r\n";
  };
  // Picks the status out of an answer. Anything too short to be one is returned whole, so that a
  // failure shows what did arrive.
  auto status = [](const std::string& all) { return all.size() > 12 ? all.substr(9, all.find("\r\n") - 9) : all; };
  // Counted: the first takes its whole length at its start.
  {
    RawClient first(port);
    // The length is below one step, so all 60,000 bytes are reserved although a single one has
    // been sent. The second file of 60,000 then finds only 40,000 free.
    first.send(head("one.bin", "Content-Length: 60000\r\n") + "x");
    ASSERT_TRUE(waitFor([&] { return hub->bytes(c.id)->underWay == 60'000; }));
    EXPECT_EQ(upload(c.id, c.pin, "two.bin", std::string(60'000, 'y')), codeFull);
    // Together with the byte already sent this makes the declared 60,000, so the first upload
    // completes undisturbed by the refused one.
    first.send(std::string(59'999, 'x'));
    EXPECT_EQ(status(first.readAll()), "200 OK");
  }
  EXPECT_EQ(hub->bytes(c.id), (CodeBytes{60'000, 0}));
  // Chunked: both under way fill the code; the next bytes of either cross
  // the limit and end it. Its bytes go back, so the other then fits.
  {
    RawClient a(port), b(port);
    // Chunked uploads reserve what has arrived: 60,000 stored and twice 20,000 under way fill the
    // limit exactly.
    a.send(head("a.bin", "Transfer-Encoding: chunked\r\n") + chunked(std::string(20'000, 'a'), 20'000));
    b.send(head("b.bin", "Transfer-Encoding: chunked\r\n") + chunked(std::string(20'000, 'b'), 20'000));
    ASSERT_TRUE(waitFor([&] { return hub->bytes(c.id)->underWay == 40'000; }));
    a.send(chunked(std::string(10'000, 'a'), 10'000) + "0\r\n\r\n");
    EXPECT_EQ(status(a.readAll()), "413 Payload Too Large");
    // Checked as soon as the refusal arrives: by then the refused upload's 20,000 bytes must
    // already be free. That is what lets the other one add 10,000 and end at 90,000 in all.
    EXPECT_EQ(hub->bytes(c.id), (CodeBytes{60'000, 20'000}));
    b.send(chunked(std::string(10'000, 'b'), 10'000) + "0\r\n\r\n");
    EXPECT_EQ(status(b.readAll()), "200 OK");
  }
  EXPECT_EQ(hub->bytes(c.id), (CodeBytes{90'000, 0}));
  EXPECT_EQ(everyFile(folder), (std::vector<std::string>{"b.bin", "one.bin"}));
}

// An upload let in before its code ended: a closed code refuses its next
// piece; an expired and swept one still counts it against the code's limit.
TEST_F(BoothRoutesTest, UploadsOutliveNoLimitOfTheirCode) {
  hub->setCodeByteLimit(100'000);
  auto status = [](const std::string& all) {
    auto end = all.find("\r\n\r\n");
    return end == std::string::npos ? all : all.substr(9, all.find("\r\n") - 9) + " " + all.substr(end + 4);
  };
  // Both rows start in the same way and differ in how the code ends, and therefore in which rule
  // refuses the rest.
  struct Case {
    const char* name;
    bool close;  // else: expires and is swept
    std::string answer;
  };
  const Case cases[] = {
      {"closed", true, "413 Payload Too Large 这个码已经作废"},
      {"expired", false, codeFull},
  };
  for (const auto& k : cases) {
    auto c = hub->open("复印店", "http://127.0.0.1");
    RawClient client(port);
    client.send("POST /b/" + c.id + "/upload?name=" + k.name + ".bin&p=" + c.pin +
                " HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked(std::string(60'000, 'a'), 60'000));
    // The code must still be open when the upload is let in, so the test waits until its first
    // 60,000 bytes are counted. The first half of the condition guards against reading an empty
    // optional.
    ASSERT_TRUE(waitFor([&] { return hub->bytes(c.id) && hub->bytes(c.id)->underWay == 60'000; })) << k.name;
    if (k.close) {
      hub->close(c.id, c.token);
    } else {
      // One second past the 7200 a code lasts.
      clock.t = clock.t + 7201;
    }
    hub->open("复印店", "http://127.0.0.1");  // sweeps
    ASSERT_EQ(hub->session(c.id), std::nullopt) << k.name;
    // 50,000 more would make 110,000 against a limit of 100,000. The expired code refuses them for
    // their size, while the closed one refuses them for being closed.
    client.send(chunked(std::string(50'000, 'b'), 50'000) + "0\r\n\r\n");
    EXPECT_EQ(status(client.readAll()), k.answer) << k.name;
  }
  // Neither interrupted upload may leave its first 60,000 bytes on disk.
  EXPECT_EQ(everyFile(folder), std::vector<std::string>{});
}

// The free space kept back holds for every upload: refused before a file exists.
TEST_F(BoothRoutesTest, TheReserveIsNeverTaken) {
  settings->setUploadFreeReserve(int64_t(diskFree) + (int64_t(1) << 30));
  gateway->start();  // takes the reserve; on a port of its own
  port = gateway->listeningPort();
  const std::string shopFull = "507 Insufficient Storage 店里电脑的空间不够了，请告诉店员";
  EXPECT_EQ(upload(code.id, code.pin, "a.bin", "abc"), shopFull);
  auto r = ask(port, "POST /b/" + code.id + "/upload?name=b.bin&p=" + code.pin +
                         " HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked("abc", 3) + "0\r\n\r\n");
  EXPECT_EQ(r.status + " " + r.body, shopFull);
  // An invited phone: the invitation's cookie, as the phone page gets it.
  std::string invitation;
  {
    RawClient c(port);
    c.send("GET /?k=" + gateway->phoneLinkKey() + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    invitation = c.readAll();
  }
  auto at = invitation.find("Set-Cookie: ");
  ASSERT_NE(at, std::string::npos) << invitation;
  auto cookie = invitation.substr(at + 12, invitation.find(';', at) - at - 12);
  auto phone = ask(port, "POST /upload?name=c.bin HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: " + cookie +
                             "\r\nContent-Length: 3\r\n\r\nabc");
  EXPECT_EQ(phone.status + " " + phone.body, "507 Insufficient Storage 电脑的空间不够了");
  EXPECT_EQ(everyFile(folder), std::vector<std::string>{});
  EXPECT_EQ(hub->bytes(code.id), (CodeBytes{0, 0}));
  settings->setUploadFreeReserve(0);
  gateway->start();
  port = gateway->listeningPort();
  EXPECT_EQ(upload(code.id, code.pin, "a.bin", "abc"), okUpload);
}

// ---- the controller ----

class StoreBoothTest : public ::testing::Test {
 protected:
  // There is no gateway here: the controller gets just a hub, settings and fixed network
  // addresses. The hub runs on the real clock, as these tests wait for short real delays instead
  // of moving time.
  void SetUp() override {
    settings = std::make_unique<SettingsStore>(SettingsDomain::open("store", home.config()),
                                               CredentialStore::fileStore("store", home.config()),
                                               std::make_unique<LaunchAtLogin>(home.root() / "autostart"));
    settings->setDeviceName("复印店");
    settings->setPort(41789);
    BoothConfig bc;
    bc.tempFolder = home.root();
    hub = std::make_shared<BoothHub>(bc);
  }
  std::shared_ptr<StoreBooth> make(StoreBoothConfig c) {
    // Unless a test brings its own, closing the last router mapping is replaced by a counter, so
    // that no test reaches for a real router.
    if (!c.closeLast) c.closeLast = [this] { ++closes; };
    return StoreBooth::create(loop, pool, *settings, hub,
                              [] { return std::vector<std::string>{"192.168.1.20", "10.0.0.5"}; }, std::move(c));
  }
  // Runs the main loop until `done` holds (with a safety limit).
  template <class F>
  bool runUntil(F done) {
    // The loop runs only inside this call, in slices of 10 milliseconds for at most about 20
    // seconds. Between calls the controller's posted work stands still, so a test can look at its
    // state without locks.
    for (int i = 0; i < 2000 && !done(); ++i) io.run_for(10ms);
    return done();
  }

  TempHome home;
  asio::io_context io;
  // Keeps the loop from counting as finished while it waits for pool work. A finished loop would
  // make run_for return at once and use up the tries without waiting.
  asio::executor_work_guard<asio::io_context::executor_type> keep = asio::make_work_guard(io);
  AsioMainLoop loop{io};
  std::unique_ptr<SettingsStore> settings;
  std::shared_ptr<BoothHub> hub;
  std::atomic<int> closes{0};
  // Last: its threads are joined before what their work touches goes.
  BlockingPool pool{loop};
};

TEST_F(StoreBoothTest, LanCodeThenARouterMapping) {
  // The test decides when the router answers. A shared future is used because the function holding
  // it must be copyable.
  std::promise<std::optional<std::string>> router;
  auto answer = router.get_future().share();
  std::atomic<int> asked{0};
  StoreBoothConfig c;
  c.openHTTP = [&, answer](uint16_t port, const std::vector<std::string>& ips) {
    ++asked;
    // The port handed to the router is the one shown in the code's link, and not the one SetUp
    // puts in the settings.
    EXPECT_EQ(port, 41788);
    EXPECT_EQ(ips, (std::vector<std::string>{"192.168.1.20", "10.0.0.5"}));
    // Blocks one of the pool's threads until the test answers. open() must return without waiting
    // for it.
    return answer.get();
  };
  auto booth = make(c);
  booth->open();
  ASSERT_TRUE(booth->session());
  auto s = *booth->session();
  // The code is usable at once, with the first local address, while the router is still being
  // asked.
  EXPECT_EQ(s.url, "http://192.168.1.20:41788/b/" + s.id + "?p=" + s.pin);
  EXPECT_TRUE(booth->probing());
  EXPECT_EQ(booth->reachHint(), "正在试着让顾客用流量也能扫…");
  router.set_value("http://203.0.113.4:41788/");
  ASSERT_TRUE(runUntil([&] { return !booth->probing(); }));
  // Only the host part changes. Id and PIN stay the same, so a customer who scanned the local link
  // still has a valid code.
  EXPECT_EQ(booth->session()->url, "http://203.0.113.4:41788/b/" + s.id + "?p=" + s.pin);
  EXPECT_EQ(booth->reachHint(), "顾客可以用手机流量扫，不用连店里网。若打不开，让他连店里 Wi-Fi。");
  EXPECT_EQ(asked, 1);
  EXPECT_GE(closes, 1);  // the earlier mapping goes before a new try
}

TEST_F(StoreBoothTest, NoRouterAndTheSelfCheckNeverAsks) {
  StoreBoothConfig c;
  std::atomic<int> asked{0};
  c.openHTTP = [&](uint16_t, const std::vector<std::string>&) -> std::optional<std::string> {
    ++asked;
    // No mapping, as when there is no router or it refuses. The local link stays and the hint
    // sends customers to the shop's Wi-Fi.
    return std::nullopt;
  };
  auto booth = make(c);
  booth->open();
  ASSERT_TRUE(runUntil([&] { return !booth->probing(); }));
  EXPECT_EQ(booth->reachHint(), "请让顾客关掉流量，连店里 Wi-Fi 再扫。不用改设置。");
  EXPECT_EQ(asked, 1);
  booth->close();

  // The same settings, still with the counting stub, but the router may not be asked. The hint is
  // also shorter.
  c.mayProbeRouter = false;
  auto selfCheck = make(c);
  selfCheck->open();
  EXPECT_FALSE(selfCheck->probing());
  EXPECT_EQ(selfCheck->reachHint(), "请让顾客关掉流量，连店里 Wi-Fi 再扫。");
  // Gives the loop time to run, so that a probe started by mistake would show up in the count.
  io.run_for(50ms);
  EXPECT_EQ(asked, 1);
}

TEST_F(StoreBoothTest, PublicAddressAndClosingDuringAProbe) {
  settings->setStorePublicURL("  http://shop.example.net:8080/ ");
  auto booth = make({});
  booth->open();
  auto s = *booth->session();
  // The address from the settings is trimmed and used directly. No probe is needed, as the shop
  // has already said how it is reached.
  EXPECT_EQ(s.url, "http://shop.example.net:8080/b/" + s.id + "?p=" + s.pin);
  EXPECT_EQ(booth->reachHint(), "按设置里填的外网地址亮码。");
  EXPECT_FALSE(booth->probing());
  booth->close();
  EXPECT_EQ(hub->info(s.id, s.pin), std::nullopt);

  // Clearing the address brings the router probe back, which the second half needs.
  settings->setStorePublicURL("");
  std::promise<std::optional<std::string>> router;
  auto answer = router.get_future().share();
  StoreBoothConfig c;
  c.openHTTP = [answer](uint16_t, const std::vector<std::string>&) { return answer.get(); };
  auto probing = make(c);
  probing->open();
  EXPECT_TRUE(probing->probing());
  probing->close();
  // The answer arrives after the booth was closed and must not bring a session or a hint back. It
  // also frees the pool thread, which the fixture could not join otherwise.
  router.set_value("http://203.0.113.4:41788");
  io.run_for(100ms);
  EXPECT_FALSE(probing->probing());
  EXPECT_EQ(probing->reachHint(), "");
  EXPECT_FALSE(probing->session());
}

TEST_F(StoreBoothTest, FilesAreListedOnce) {
  // No router is asked: nothing leaves this machine.
  StoreBoothConfig c;
  c.mayProbeRouter = false;
  auto booth = make(c);
  booth->open();
  std::ofstream(home.root() / "a.pdf") << "abc";
  booth->noteIncoming(home.root() / "a.pdf");
  booth->noteIncoming(home.root() / "a.pdf");
  booth->noteIncoming(home.root() / "sub" / "a.pdf");
  ASSERT_EQ(booth->session()->files.size(), 1u);
  EXPECT_EQ(booth->session()->files[0].size, 3);
}

// A one-shot HTTP server on loopback that answers every request with `reply`.
class CannedServer {
 public:
  // Wraps a fixed text in a function that ignores the request, so both constructors share one
  // implementation.
  explicit CannedServer(std::string reply) : CannedServer([reply](const std::string&) { return reply; }) {}
  // The answer made from the request.
  explicit CannedServer(std::function<std::string(const std::string&)> answer) : answer_(std::move(answer)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // Cleared to zero, which leaves the port at 0: the system picks one, and it is read back after
    // binding.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    ::listen(fd_, 8);
    // The socket already listens, so clients may connect before the thread runs. One thread serves
    // one connection at a time, which means an answer that waits holds up every later request.
    thread_ = std::thread([this] {
      for (;;) {
        int c = ::accept(fd_, nullptr, nullptr);
        // accept fails once the destructor shuts the socket down, and that is how the thread ends.
        if (c < 0) return;
        std::string req;
        char buf[4096];
        ssize_t n;
        while (req.find("\r\n\r\n") == std::string::npos && (n = ::recv(c, buf, sizeof buf, 0)) > 0) req.append(buf, n);
        // The body too, so that closing does not reset the answer away.
        std::smatch m;
        // The length decides how much body to wait for; a request without the header has none.
        // Header names are matched in either case, as HTTP allows.
        size_t want = std::regex_search(req, m, std::regex("Content-Length: *([0-9]+)", std::regex::icase))
                          ? std::stoul(m[1]) : 0;
        auto end = req.find("\r\n\r\n");
        while (end != std::string::npos && req.size() < end + 4 + want && (n = ::recv(c, buf, sizeof buf, 0)) > 0)
          req.append(buf, n);
        std::string reply;
        {
          // The request is recorded and the answer made under one lock, so state kept by the
          // answer function is changed by one call at a time. It also means that requests() waits
          // while an answer is still being made.
          std::lock_guard<std::mutex> g(mutex_);
          requests_.push_back(req);
          reply = answer_(req);
        }
        ::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
        ::close(c);
      }
    });
  }
  ~CannedServer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    // The thread has to end before the members it uses go. An answer function that still waits
    // would block here, so a test must release it first.
    thread_.join();
  }
  uint16_t port() const { return port_; }
  std::vector<std::string> requests() {
    // Returns a copy taken under the lock, so the caller can search it while more requests come
    // in.
    std::lock_guard<std::mutex> g(mutex_);
    return requests_;
  }

 private:
  std::function<std::string(const std::string&)> answer_;
  int fd_;
  uint16_t port_;
  std::thread thread_;
  std::mutex mutex_;
  std::vector<std::string> requests_;
};

std::string http200(const std::string& body) {
  // The length counts bytes, not characters, as HTTP needs for a body with Chinese text.
  return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

TEST_F(StoreBoothTest, RelayAnswersThatAreNotACode) {
  CannedServer notJson(http200("<html>hello</html>"));
  CannedServer refused("HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  CannedServer noId(http200(R"({"pin":"1234"})"));
  // An id with slashes and parent steps. It is treated like an answer with no id, since ids are
  // used in addresses and folder names.
  CannedServer oddId(http200(R"({"id":"old/../../victim","token":"t"})"));
  // The rows cover an address that cannot be parsed, nobody listening, an answer that is not JSON,
  // an error status, a missing id and an unacceptable id. Two different messages separate a relay
  // that cannot be reached or understood from one that did not give a code.
  struct Case {
    std::string relay, error;
  } cases[] = {
      {"not a url", "中转网址不对"},
      {"http://127.0.0.1:1", "连不上中转。先让顾客连店里 Wi-Fi 扫，或找人看设置里的高级项。"},
      {"http://127.0.0.1:" + std::to_string(notJson.port()), "连不上中转。先让顾客连店里 Wi-Fi 扫，或找人看设置里的高级项。"},
      {"http://127.0.0.1:" + std::to_string(refused.port()) + "/", "中转没有收下开门请求"},
      {"http://127.0.0.1:" + std::to_string(noId.port()), "中转没有收下开门请求"},
      {"http://127.0.0.1:" + std::to_string(oddId.port()), "中转没有收下开门请求"},
  };
  for (auto& c : cases) {
    settings->setStoreRelayURL(c.relay);
    auto booth = make({});
    booth->open();
    // The hint is there as soon as the booth opens; the error comes later, from the pool through
    // the main loop.
    EXPECT_EQ(booth->reachHint(), "码给顾客扫。文件直达本机，不走中转的流量。");
    ASSERT_TRUE(runUntil([&] { return !booth->errorText().empty(); })) << c.relay;
    EXPECT_EQ(booth->errorText(), c.error) << c.relay;
    EXPECT_FALSE(booth->session()) << c.relay;
  }
  // This relay's address ended in a slash, and the path must still start with a single one.
  EXPECT_NE(refused.requests().at(0).find("POST /api/booth/open HTTP/1.1"), std::string::npos);
}

TEST_F(StoreBoothTest, RelayCodeWithOnlyAnId) {
  // Only the id is required. PIN, token and link stay empty, the name comes from the device name
  // and the expiry from the local clock.
  CannedServer relay(http200(R"({"id":"x"})"));
  settings->setStoreRelayURL("http://127.0.0.1:" + std::to_string(relay.port()) + "//");
  settings->setStorePublicURL("http://198.51.100.3:41788");
  StoreBoothConfig c;
  c.announceEvery = 50ms;
  c.clock = [] { return 1'800'000'000.0; };
  auto booth = make(c);
  booth->open();
  ASSERT_TRUE(runUntil([&] { return booth->session().has_value(); }));
  auto s = *booth->session();
  EXPECT_EQ(s.id, "x");
  EXPECT_EQ(s.pin, "");
  EXPECT_EQ(s.token, "");
  EXPECT_EQ(s.url, "");
  EXPECT_EQ(s.name, "复印店");
  EXPECT_TRUE(s.remote);
  EXPECT_EQ(s.expires, 1'800'000'000.0 + 7200);
  EXPECT_EQ(booth->errorText(), "");
  // It announces where customers should go, again and again.
  ASSERT_TRUE(runUntil([&] {
    // Three announcements cannot come from opening alone, so they show that the timer repeats.
    int n = 0;
    for (auto& r : relay.requests()) n += r.find("POST /api/booth/x/announce") != std::string::npos;
    return n >= 3;
  }));
  // Both addresses go out: the local one for customers in the shop and the public one for the
  // rest. The token is sent even when it is empty.
  bool told = false;
  for (auto& r : relay.requests())
    told |= r.find(R"({"token":"","lan":"http://192.168.1.20:41788","wan":"http://198.51.100.3:41788"})") !=
            std::string::npos;
  EXPECT_TRUE(told);
  booth->close();
  ASSERT_TRUE(runUntil([&] {
    // The blank after "token=" is the end of the request's address, so this matches an empty token
    // and nothing longer.
    for (auto& r : relay.requests())
      if (r.find("POST /api/booth/x/close?token= ") != std::string::npos) return true;
    return false;
  }));
}

TEST_F(StoreBoothTest, AnOpenOvertakenByAnotherIsClosedAtTheRelay) {
  // Changed only inside the answer function, under the server's lock. It is declared before the
  // server so that it outlives the server's thread.
  int opened = 0;
  CannedServer relay([&](const std::string& request) {
    if (request.find("POST /api/booth/open ") == std::string::npos) return http200("{}");
    ++opened;
    // Numbers id and token alike, so that c1 belongs to t1 and a close with another code's token
    // would be noticed.
    return http200(R"({"id":"c)" + std::to_string(opened) + R"(","token":"t)" + std::to_string(opened) + R"("})");
  });
  settings->setStoreRelayURL("http://127.0.0.1:" + std::to_string(relay.port()));
  StoreBoothConfig c;
  c.mayProbeRouter = false;
  auto booth = make(c);
  EXPECT_FALSE(booth->opening());
  booth->open();
  EXPECT_TRUE(booth->opening());
  // Asked again before the relay answered: the first answer is stale.
  booth->open();
  EXPECT_TRUE(booth->opening());
  ASSERT_TRUE(runUntil([&] { return booth->session().has_value(); }));
  EXPECT_FALSE(booth->opening());
  // Either request may reach the relay first, so the test takes whichever id is shown instead of
  // expecting a certain one.
  auto shown = booth->session()->id;
  // The relay hears a close for the code nobody shows, with its own token.
  auto closedAtRelay = [&](const std::string& id) {
    // The number behind the letter leads from the id to its token. The blank after it in the
    // search keeps t1 from matching a longer token.
    auto n = id.substr(1);
    for (auto& r : relay.requests())
      if (r.find("POST /api/booth/" + id + "/close?token=t" + n + " ") != std::string::npos) return true;
    return false;
  };
  std::string other = shown == "c1" ? "c2" : "c1";
  ASSERT_TRUE(runUntil([&] { return closedAtRelay(other); }));
  // The code on display must still be open at the relay when the overtaken one is closed there.
  EXPECT_FALSE(closedAtRelay(shown));
  booth->close();
  EXPECT_FALSE(booth->opening());
  booth->waitForFarewells(std::chrono::seconds(5));
  EXPECT_TRUE(closedAtRelay(shown));
}

// Holds one of the pool's threads until the returned promise is set, as a
// router or relay that does not answer would.
std::shared_ptr<std::promise<void>> holdOneThread(BlockingPool& pool) {
  // The caller must set this promise before the pool is destroyed, or joining the held thread
  // would never end.
  auto release = std::make_shared<std::promise<void>>();
  auto held = std::make_shared<std::promise<void>>();
  pool.post([wait = release->get_future().share(), held] {
    held->set_value();
    wait.wait();
  });
  // Waits until the job really occupies a thread. Returning earlier would let work posted next
  // start before it.
  held->get_future().wait();
  return release;
}

// At exit the relay hears of the closed code even while the booth's pool is
// held up by a relay or router that does not answer.
TEST_F(StoreBoothTest, AFarewellTheBusyPoolHasNotStartedIsSaidAtExit) {
  CannedServer relay([](const std::string& request) {
    if (request.find("POST /api/booth/open ") != std::string::npos) return http200(R"({"id":"c1","token":"t1"})");
    return http200("{}");
  });
  settings->setStoreRelayURL("http://127.0.0.1:" + std::to_string(relay.port()));
  // A single thread, so one held job is enough to stop everything posted after it.
  BlockingPool onePool(loop, 1);
  StoreBoothConfig c;
  c.mayProbeRouter = false;
  c.closeLast = [] {};
  auto booth = StoreBooth::create(loop, onePool, *settings, hub, [] { return std::vector<std::string>{"192.168.1.20"}; },
                                  std::move(c));
  booth->open();
  ASSERT_TRUE(runUntil([&] { return booth->session().has_value(); }));
  auto release = holdOneThread(onePool);
  // The farewell is queued behind the held job and cannot start, so the wait that follows has to
  // see that it is said without the pool.
  booth->close();
  booth->waitForFarewells(std::chrono::seconds(5));
  bool heard = false;
  for (auto& r : relay.requests()) heard = heard || r.find("POST /api/booth/c1/close?token=t1 ") != std::string::npos;
  EXPECT_TRUE(heard);
  // Only now may the thread go on: releasing it before the check would let the pool send the
  // farewell and prove nothing.
  release->set_value();
}

// A farewell the pool has under way, to a relay that does not answer, does
// not keep a newer one that still waits in the pool from being said.
TEST_F(StoreBoothTest, ASilentRelayDoesNotHoldBackTheNextFarewell) {
  auto release = std::make_shared<std::promise<void>>();
  // Shared and atomic, because it is set on the server's thread and read on the test's.
  auto firstHeld = std::make_shared<std::atomic<bool>>(false);
  CannedServer first([wait = release->get_future().share(), firstHeld](const std::string& request) {
    if (request.find("POST /api/booth/open ") != std::string::npos) return http200(R"({"id":"c1","token":"t1"})");
    // This relay opens a code normally and goes silent at the close, so the farewell stays under
    // way until the test releases it.
    if (request.find("/close?") != std::string::npos) {
      *firstHeld = true;
      wait.wait();
    }
    return http200("{}");
  });
  CannedServer second([](const std::string& request) {
    if (request.find("POST /api/booth/open ") != std::string::npos) return http200(R"({"id":"c2","token":"t2"})");
    return http200("{}");
  });
  // Two threads: the silent relay takes one and the held job below the other, which leaves none
  // for the second farewell.
  BlockingPool twoThreads(loop, 2);
  StoreBoothConfig c;
  c.mayProbeRouter = false;
  c.closeLast = [] {};
  auto booth = StoreBooth::create(loop, twoThreads, *settings, hub, [] { return std::vector<std::string>{}; },
                                  std::move(c));
  settings->setStoreRelayURL("http://127.0.0.1:" + std::to_string(first.port()));
  booth->open();
  ASSERT_TRUE(runUntil([&] { return booth->session().has_value(); }));
  booth->close();  // its farewell hangs at the first relay
  // Makes sure that the first farewell has started. If it were still queued, this would test the
  // case above again.
  ASSERT_TRUE(runUntil([&] { return firstHeld->load(); }));
  settings->setStoreRelayURL("http://127.0.0.1:" + std::to_string(second.port()));
  booth->open();
  ASSERT_TRUE(runUntil([&] { return booth->session().has_value(); }));
  auto unblock = holdOneThread(twoThreads);
  booth->close();  // its farewell waits behind both threads
  booth->waitForFarewells(std::chrono::seconds(3));
  bool heard = false;
  for (auto& r : second.requests()) heard = heard || r.find("POST /api/booth/c2/close?token=t2 ") != std::string::npos;
  EXPECT_TRUE(heard);
  // Both have to be released before the locals go, since the pool joins its threads and the first
  // server joins its own.
  release->set_value();
  unblock->set_value();
}

// Guessing at the shown code: the booth opens a fresh one by itself (with
// the router asked again, as for a new code from the pane) and says so; the
// old code stays open to the customer it let in; a second flood soon after
// retires the new code but waits before replacing it.
TEST_F(StoreBoothTest, GuessingRenewsTheCodeOnceAWhile) {
  std::atomic<int> asked{0};
  StoreBoothConfig c;
  c.openHTTP = [&](uint16_t, const std::vector<std::string>&) -> std::optional<std::string> {
    ++asked;
    return std::nullopt;
  };
  // An hour is longer than any test run, so the second flood falls within the gap and its
  // replacement is not seen here.
  c.renewGap = std::chrono::hours(1);
  auto booth = make(c);
  booth->open();
  ASSERT_TRUE(runUntil([&] { return !booth->probing(); }));
  auto first = *booth->session();
  EXPECT_EQ(hub->info(first.id, first.pin, "192.168.1.20"), "复印店");
  // One wrong PIN from each of fifty addresses: enough to retire a code and too few to lock any
  // address.
  auto flood = [&](const StoreSession& s, const std::string& net) {
    std::string wrong = s.pin == "1111" ? "2222" : "1111";
    for (int i = 0; i < 50; ++i) hub->info(s.id, wrong, net + std::to_string(i));
  };
  flood(first, "203.0.113.");
  // The hub announces the retirement and the controller acts on it in the main loop, so the new
  // code appears only while the loop runs. The test also waits for the router's answer to the new
  // code, which it counts below.
  ASSERT_TRUE(runUntil([&] { return booth->session() && booth->session()->id != first.id && !booth->probing(); }));
  auto second = *booth->session();
  EXPECT_EQ(booth->notice(), "有人在乱试码，已换新码");
  EXPECT_NE(second.pin + second.token, first.pin + first.token);
  EXPECT_EQ(second.url, "http://192.168.1.20:41788/b/" + second.id + "?p=" + second.pin);
  EXPECT_EQ(asked, 2);
  // A newcomer is refused at the old code while the customer admitted before the flood is still
  // served. Both sides of the rule are needed for a changeover nobody notices.
  EXPECT_EQ(hub->info(first.id, first.pin, "192.168.1.21"), std::nullopt);
  EXPECT_EQ(hub->info(first.id, first.pin, "192.168.1.20"), "复印店");
  EXPECT_EQ(hub->info(second.id, second.pin, "192.168.1.21"), "复印店");

  flood(second, "198.51.100.");
  ASSERT_TRUE(runUntil([&] { return booth->notice() != "有人在乱试码，已换新码"; }));
  EXPECT_EQ(booth->notice(), "有人在乱试码，这个码已停用，稍后自动换新码");
  // During the wait the retired code stays on display, and the notice is what tells the staff why
  // it takes no new customers.
  EXPECT_EQ(booth->session()->id, second.id);
  EXPECT_EQ(hub->info(second.id, second.pin, "192.168.1.22"), std::nullopt);
  EXPECT_EQ(hub->info(second.id, second.pin, "192.168.1.21"), "复印店");
  EXPECT_EQ(asked, 2);

  // A new code from the pane ends the wait and the line; closing voids the
  // replaced code for the customer it let in as well.
  EXPECT_EQ(hub->info(first.id, first.pin, "192.168.1.20"), "复印店");
  booth->close();
  EXPECT_EQ(hub->info(first.id, first.pin, "192.168.1.20"), std::nullopt);
  booth->open();
  EXPECT_EQ(booth->notice(), "");
  ASSERT_TRUE(runUntil([&] { return !booth->probing(); }));
  // Closing also ended the second code, which was retired but still on display, for the customer
  // it had let in.
  EXPECT_EQ(hub->info(second.id, second.pin, "192.168.1.21"), std::nullopt);
}

// The guessers that made the booth replace its code cannot retire the new
// one; new guessers can, and then wait for the gap like any flood.
TEST_F(StoreBoothTest, TheSameGuessersCannotRetireTheNewCode) {
  StoreBoothConfig c;
  c.mayProbeRouter = false;
  c.renewGap = std::chrono::hours(1);
  auto booth = make(c);
  booth->open();
  auto first = *booth->session();
  // Each address gives five wrong PINs and so gets locked. Eleven addresses make 55 tries, enough
  // to retire a code that does not know them yet.
  auto flood = [&](const StoreSession& s, const std::string& net, int addresses) {
    std::string wrong = s.pin == "1111" ? "2222" : "1111";
    for (int a = 0; a < addresses; ++a)
      for (int i = 0; i < 5; ++i) hub->info(s.id, wrong, net + std::to_string(a));
  };
  flood(first, "203.0.113.", 11);
  ASSERT_TRUE(runUntil([&] { return booth->session() && booth->session()->id != first.id; }));
  auto second = *booth->session();
  // The same 55 tries again. The ten addresses that used up the first code are locked and no
  // longer count, so far fewer than 50 reach the total.
  flood(second, "203.0.113.", 11);
  EXPECT_FALSE(hub->isRetired(second.id));
  EXPECT_EQ(hub->info(second.id, second.pin, "192.168.1.40"), "复印店");
  // Leaves the loop time to act, so that an unwanted replacement would be seen in the checks
  // below.
  io.run_for(50ms);
  EXPECT_EQ(booth->notice(), "有人在乱试码，已换新码");
  EXPECT_EQ(booth->session()->id, second.id);

  // Ten fresh addresses with five tries each make exactly the 50 that retire a code.
  flood(second, "198.51.100.", 10);
  EXPECT_TRUE(hub->isRetired(second.id));
  ASSERT_TRUE(runUntil([&] { return booth->notice() == "有人在乱试码，这个码已停用，稍后自动换新码"; }));
  EXPECT_EQ(booth->session()->id, second.id);
}

// The wait after a replacement ends in a replacement of its own.
TEST_F(StoreBoothTest, ASecondFloodIsAnsweredAfterTheGap) {
  StoreBoothConfig c;
  c.mayProbeRouter = false;
  c.renewGap = 200ms;
  auto booth = make(c);
  booth->open();
  std::vector<std::string> ids{booth->session()->id};
  // The first round is answered at once. The second comes inside the gap of 200 milliseconds or
  // after it, and in both cases has to end in a new code. The addresses can be used again, since
  // one strike a round locks none of them.
  for (int round = 0; round < 2; ++round) {
    auto s = *booth->session();
    std::string wrong = s.pin == "1111" ? "2222" : "1111";
    for (int i = 0; i < 50; ++i) hub->info(s.id, wrong, "203.0.113." + std::to_string(i));
    ASSERT_TRUE(runUntil([&] { return booth->session() && booth->session()->id != s.id; })) << round;
    EXPECT_EQ(booth->notice(), "有人在乱试码，已换新码");
    ids.push_back(booth->session()->id);
  }
  // The opening and the two rounds must give three different ids, so no earlier code came back.
  EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), 3u);
}

// At a relay the guessed code is closed there and a new one asked for; the
// customer already sent on keeps sending to this computer.
TEST_F(StoreBoothTest, AtARelayGuessingOpensAFreshCodeThere) {
  int opened = 0;
  CannedServer relay([&](const std::string& request) {
    if (request.find("POST /api/booth/open ") == std::string::npos) return http200("{}");
    ++opened;
    // The relay chooses the PINs as well: 1231 for r1 and 1232 for r2. The checks below use them
    // to show that the local hub took over the relay's codes.
    return http200(R"({"id":"r)" + std::to_string(opened) + R"(","pin":"123)" + std::to_string(opened) +
                   R"(","token":"t)" + std::to_string(opened) + R"(","url":"http://relay/r)" + std::to_string(opened) + R"("})");
  });
  settings->setStoreRelayURL("http://127.0.0.1:" + std::to_string(relay.port()));
  StoreBoothConfig c;
  c.mayProbeRouter = false;
  auto booth = make(c);
  booth->open();
  ASSERT_TRUE(runUntil([&] { return booth->session().has_value(); }));
  EXPECT_EQ(booth->session()->id, "r1");
  EXPECT_EQ(hub->info("r1", "1231", "192.168.1.20"), "复印店");
  // These tries go to the local hub, since customers send their files to this computer. "0000" is
  // not a PIN this relay gives out.
  for (int i = 0; i < 50; ++i) hub->info("r1", "0000", "203.0.113." + std::to_string(i));
  ASSERT_TRUE(runUntil([&] { return booth->session() && booth->session()->id == "r2"; }));
  EXPECT_EQ(booth->notice(), "有人在乱试码，已换新码");
  ASSERT_TRUE(runUntil([&] {
    for (auto& r : relay.requests())
      if (r.find("POST /api/booth/r1/close?token=t1 ") != std::string::npos) return true;
    return false;
  }));
  // The close at the relay reaches only the relay. Locally the code is retired and not closed, so
  // the customer already let in goes on while a newcomer is refused.
  EXPECT_EQ(hub->info("r1", "1231", "192.168.1.20"), "复印店");
  EXPECT_EQ(hub->info("r1", "1231", "192.168.1.30"), std::nullopt);
  EXPECT_EQ(hub->info("r2", "1232", "192.168.1.30"), "复印店");
  booth->close();
  // Lets the last farewell finish while the relay still exists, as the server is destroyed at the
  // end of this test.
  booth->waitForFarewells(std::chrono::seconds(5));
}

}  // namespace
}  // namespace tessora::testing
