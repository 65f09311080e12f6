// The relay over real loopback sockets, with a raw client that can send
// exactly the bytes a shop computer, a customer's browser or a stranger
// would, from chosen addresses in 127.0.0.0/8, or as the proxy on this host
// passes them on (X-Forwarded-For); real IPv6 sources in a network namespace
// of the test's own. Time is an injected clock.
#include "relay/relay_server.h"
#include "relay/relay_main.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <sched.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <regex>
#include <set>

#include <nlohmann/json.hpp>

#include "raw_client.h"
#include "web/http_answer.h"
#include "web/page_language.h"

namespace tessora::testing {
namespace {

using json = nlohmann::json;

using Reply = HttpAnswer;

Reply parseReply(const std::string& raw) { return parseAnswer(raw); }

// The loopback client with the answer parsed; it comes from 127.0.0.1 unless told otherwise.
class Client : public RawClient {
 public:
  Client(uint16_t port, const char* from = "127.0.0.1", bool v6 = false) : RawClient(port, v6 ? nullptr : from, v6) {}
  // It waits for the relay to close the connection, which is how the end of an answer is known
  // here.
  Reply reply() { return parseReply(readAll()); }
};

std::string postRequest(const std::string& path, const std::string& body) {
  return "POST " + path + " HTTP/1.1\r\nHost: relay.example\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

// The next PIN, padded to four digits: 0041 gives 0042, and 9999 wraps to 0000. It differs from
// the real one for sure, unlike a fixed guess. An empty pin, as left by an open that failed, makes
// stoi throw.
std::string otherPin(const std::string& pin) {
  char text[8];
  std::snprintf(text, sizeof text, "%04d", (std::stoi(pin) + 1) % 10000);
  return text;
}

struct Code {
  std::string id, pin, token;
  std::string path() const { return "/b/" + id + "?p=" + pin; }
};

// A quarter of a second is exact in a double, so sums such as t0 + 7200 are exact too and tests
// can stand on the very edge of a limit.
constexpr double t0 = 1700000000.25;
const std::string lanBase = "http://192.168.1.5:53317";
// The tests announce from 127.0.0.1, which is then the shop's own public address.
const std::string wanBase = "http://127.0.0.1:53317";

class Relay : public ::testing::Test {
 protected:
  void startBehindProxy(RelayConfig config = {}) {
    config.behindProxy = true;
    start(config);
  }
  // Starts a relay with the test's clock, whatever clock the config had, and by default a public
  // address with blanks and slashes that have to be trimmed. The port is read after start, once
  // the socket is bound, and anew each time, so a test may stop one relay and start another.
  void start(RelayConfig config = {}) {
    if (config.publicURL.empty()) config.publicURL = "  https://relay.example//\n";
    config.clock = [this] { return clock.load(); };
    server = RelayServer::create(net, config);
    server->start();
    port = server->localEndpoint().port();
  }
  // server is null when a test ended before start. Stopping here, while net and clock still exist,
  // keeps late work of the relay off destroyed members.
  void TearDown() override {
    if (server) server->stop();
  }

  Reply exchange(const std::string& request, const char* from = "127.0.0.1") {
    Client c(port, from);
    c.send(request);
    auto r = c.reply();
    // Every answer ends its connection.
    if (r.answered) EXPECT_EQ(r.header("connection"), "close") << r.head;
    return r;
  }
  Reply get(const std::string& path, const char* from = "127.0.0.1") {
    return exchange("GET " + path + " HTTP/1.1\r\nHost: relay.example\r\n\r\n", from);
  }
  Reply post(const std::string& path, const std::string& body, const char* from = "127.0.0.1") {
    return exchange(postRequest(path, body), from);
  }
  // As the proxy on this host passes a client's request on: the client's
  // own header (if any) with the address the proxy took it from appended.
  static std::string forwardedHead(const std::string& forwardedFor, const std::string& cookie = "") {
    // An empty forwardedFor leaves the header out altogether, which is how the tests act as a
    // proxy that adds none.
    std::string head = "Host: relay.example\r\n";
    if (!forwardedFor.empty()) head += "X-Forwarded-For: " + forwardedFor + "\r\n";
    if (!cookie.empty()) head += "Cookie: " + cookie + "\r\n";
    return head;
  }
  Reply getVia(const std::string& path, const std::string& forwardedFor, const std::string& cookie = "") {
    return exchange("GET " + path + " HTTP/1.1\r\n" + forwardedHead(forwardedFor, cookie) + "\r\n");
  }
  Reply postVia(const std::string& path, const std::string& body, const std::string& forwardedFor) {
    return exchange("POST " + path + " HTTP/1.1\r\n" + forwardedHead(forwardedFor) +
                    "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
                    body);
  }
  Code openVia(const std::string& forwardedFor) {
    auto r = postVia("/api/booth/open", R"({"name":"复印店"})", forwardedFor);
    EXPECT_EQ(r.status, "200 OK") << forwardedFor << " " << r.raw;
    auto j = json::parse(r.body, nullptr, false);
    if (!j.is_object()) return {};
    return {j.value("id", ""), j.value("pin", ""), j.value("token", "")};
  }
  // What the relay kept of an announce: {"lan","wan"}, or the status when refused.
  std::pair<std::string, std::string> announceVia(const Code& code, const json& lan, const json& wan,
                                                  const std::string& forwardedFor) {
    auto r = postVia("/api/booth/" + code.id + "/announce",
                     json{{"token", code.token}, {"lan", lan}, {"wan", wan}}.dump(), forwardedFor);
    if (r.status != "200 OK") return {r.status, r.status};
    auto j = json::parse(r.body, nullptr, false);
    EXPECT_TRUE(j.is_object() && j.value("ok", false)) << r.body;
    // An empty string says that the base was given up and the announce still accepted; the
    // question mark stands for a key the answer lacks, so the two cannot be confused.
    return {j.value("lan", "?"), j.value("wan", "?")};
  }
  Code open(const char* from = "127.0.0.1") {
    auto r = post("/api/booth/open", R"({"name":"复印店"})", from);
    EXPECT_EQ(r.status, "200 OK") << r.raw;
    auto j = json::parse(r.body, nullptr, false);
    if (!j.is_object()) return {};
    return {j.value("id", ""), j.value("pin", ""), j.value("token", "")};
  }
  Reply announce(const Code& code, const json& lan, const json& wan) {
    return post("/api/booth/" + code.id + "/announce", json{{"token", code.token}, {"lan", lan}, {"wan", wan}}.dump());
  }
  Reply closeCode(const std::string& id, const std::string& token) {
    return post("/api/booth/" + id + "/close?token=" + token, "");
  }
  // The redirect target, or "" with the answer checked to be the void page.
  std::string location(const std::string& path, const char* from = "127.0.0.1") {
    auto r = get(path, from);
    if (r.status == "302 Found") return r.header("location");
    EXPECT_EQ(r.status, "404 Not Found") << r.raw;
    return "";
  }

  // Members are destroyed in reverse order, so clock outlives the relay that reads it through
  // config.clock. It is atomic because the relay may ask for the time from another thread while
  // the test sets it.
  std::atomic<double> clock{t0};
  NetContext net{2};
  std::shared_ptr<RelayServer> server;
  uint16_t port = 0;
};

bool isVoid(const Reply& r) {
  return r.status == "404 Not Found" && r.header("content-type") == "text/html; charset=utf-8" &&
         r.body.find("这个码已经作废") != std::string::npos && r.header("location").empty();
}

TEST_F(Relay, OpenHandsOutAFreshCodeInTheExpectedShape) {
  start();
  auto r = post("/api/booth/open", R"({"name":"街角复印店"})");
  ASSERT_EQ(r.status, "200 OK") << r.raw;
  EXPECT_EQ(r.header("content-type"), "application/json; charset=utf-8");
  // The keys in this order.
  size_t last = 0;
  // Searched in the raw text, because the parsed object no longer shows the order in which its
  // keys were sent.
  for (const char* key : {"\"id\"", "\"pin\"", "\"token\"", "\"name\"", "\"url\"", "\"expires\""}) {
    auto at = r.body.find(key);
    ASSERT_NE(at, std::string::npos) << key << " in " << r.body;
    EXPECT_GE(at, last) << key;
    last = at;
  }
  auto j = json::parse(r.body);
  auto id = j["id"].get<std::string>(), pin = j["pin"].get<std::string>();
  EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{10}"))) << id;
  EXPECT_TRUE(std::regex_match(pin, std::regex("[0-9]{4}"))) << pin;
  EXPECT_TRUE(std::regex_match(j["token"].get<std::string>(), std::regex("[0-9a-f]{24}")));
  EXPECT_EQ(j["name"], "街角复印店");
  // The public address was trimmed of its spaces and trailing slashes.
  EXPECT_EQ(j["url"], "https://relay.example/b/" + id + "?p=" + pin);
  EXPECT_DOUBLE_EQ(j["expires"].get<double>(), t0 + 7200);
  EXPECT_EQ(server->sessionCount(), 1u);

  // The first code and thirty more make 31 different ids and tokens. All are open at once for one
  // address, so the default caps have to allow at least that many.
  std::set<std::string> ids{id}, tokens{j["token"].get<std::string>()};
  for (int i = 0; i < 30; ++i) {
    auto c = open();
    ids.insert(c.id);
    tokens.insert(c.token);
  }
  EXPECT_EQ(ids.size(), 31u);
  EXPECT_EQ(tokens.size(), 31u);
}

TEST_F(Relay, OpenNamesTheCodeTessoraWithoutAUsableName) {
  start();
  for (const char* body : {"{}", R"({"name":""})", R"({"name":42})", R"({"name":null,"x":1})"}) {
    auto r = post("/api/booth/open", body);
    ASSERT_EQ(r.status, "200 OK") << body;
    EXPECT_EQ(json::parse(r.body)["name"], "Tessora") << body;
  }
}

TEST_F(Relay, OpenRefusesWhatIsNotAJSONObject) {
  start();
  // Nothing, a form, an array, a bare string, a cut-off object and an object whose text is not
  // UTF-8. A refused request leaves no code behind, as the count shows.
  for (const char* body : {"", "name=x", "[1]", "\"Tessora\"", R"({"name":)", "{\"name\":\"\xff\xfe\"}"}) {
    auto r = post("/api/booth/open", body);
    EXPECT_EQ(r.status, "400 Bad Request") << body;
  }
  EXPECT_EQ(server->sessionCount(), 0u);
}

TEST_F(Relay, RedirectGoesToThePublicBaseElseTheLANBaseKeepingPathAndQuery) {
  start();
  struct Case {
    std::string lan, wan, expected;
  } cases[] = {
      {lanBase, "", lanBase},
      {lanBase, wanBase, wanBase},
      // Only the address the announce came from counts as the shop's public
      // one, and only a local address as its LAN: nobody can send customers
      // elsewhere through this relay.
      {lanBase, "http://203.0.113.7:53317", lanBase},
      {lanBase, "https://phish.example:8443/", lanBase},
      {"http://8.8.8.8:53317", wanBase, wanBase},
      {lanBase + "/", wanBase + "//", wanBase},
      {" " + lanBase + "/\n", "", lanBase},
  };
  for (const auto& k : cases) {
    auto code = open();
    ASSERT_EQ(announce(code, k.lan, k.wan).status, "200 OK") << k.lan << " " << k.wan;
    auto path = code.path() + "&x=1";
    auto r = get(path);
    EXPECT_EQ(r.status, "302 Found") << r.raw;
    EXPECT_EQ(r.header("location"), k.expected + path);
  }
  // A later announcement without the public base falls back to the LAN.
  auto code = open();
  announce(code, lanBase, wanBase);
  announce(code, lanBase, "");
  EXPECT_EQ(location(code.path()), lanBase + code.path());
}

TEST_F(Relay, RightPinBeforeAnyAnnouncementAsksToWait) {
  start();
  auto code = open();
  // This page is no refusal: it shows that the PIN was right and asks the customer to wait until
  // the shop has announced.
  auto r = get(code.path());
  EXPECT_EQ(r.status, "404 Not Found");
  EXPECT_EQ(r.header("content-type"), "text/html; charset=utf-8");
  EXPECT_NE(r.body.find("店里电脑还没准备好"), std::string::npos) << r.body;
  EXPECT_EQ(r.body.find("作废"), std::string::npos);
  EXPECT_EQ(r.header("location"), "");
}

TEST_F(Relay, EveryRejectedCustomerGetsTheSameVoidPage) {
  start();
  auto code = open(), closed = open(), expiring = open();
  for (auto* c : {&code, &closed, &expiring}) announce(*c, lanBase, wanBase);
  ASSERT_EQ(closeCode(closed.id, closed.token).status, "200 OK");
  std::string unknown = code.id;
  unknown[0] = unknown[0] == 'a' ? 'b' : 'a';

  // A wrong PIN, an unknown code, a closed one and, after the clock moves, an expired one. The
  // whole answers are compared, head included, so nothing in them tells which of the four it was.
  std::vector<Reply> replies = {
      get("/b/" + code.id + "?p=" + otherPin(code.pin)),
      get("/b/" + unknown + "?p=" + code.pin),
      get(closed.path()),
  };
  clock = t0 + 7200.5;
  replies.push_back(get(expiring.path()));
  for (size_t i = 0; i < replies.size(); ++i) {
    EXPECT_TRUE(isVoid(replies[i])) << i << ": " << replies[i].raw;
    EXPECT_EQ(replies[i].raw, replies[0].raw) << i;
  }
}

TEST_F(Relay, AnnouncementsWithoutTheRightTokenChangeNothing) {
  start();
  auto code = open(), other = open();
  ASSERT_EQ(announce(code, lanBase, "").status, "200 OK");
  std::string unknown = code.id;
  unknown[0] = unknown[0] == 'a' ? 'b' : 'a';

  // Another code's token, an empty one, none, one a character short, and the right token at an
  // unknown id. Each body has a public base that would be kept, being the sender's own address, so
  // one accepted by mistake would change the redirect checked at the end.
  std::vector<std::pair<std::string, std::string>> wrong = {
      {code.id, json{{"token", other.token}, {"lan", "http://10.9.9.9:1"}, {"wan", wanBase}}.dump()},
      {code.id, json{{"token", ""}, {"lan", "http://10.9.9.9:1"}, {"wan", wanBase}}.dump()},
      {code.id, json{{"lan", "http://10.9.9.9:1"}, {"wan", wanBase}}.dump()},
      {code.id, json{{"token", code.token.substr(0, 23)}, {"wan", wanBase}}.dump()},
      {unknown, json{{"token", code.token}, {"lan", "http://10.9.9.9:1"}, {"wan", wanBase}}.dump()},
  };
  std::string first;
  for (auto& [id, body] : wrong) {
    auto r = post("/api/booth/" + id + "/announce", body);
    EXPECT_EQ(r.status, "404 Not Found") << body;
    if (first.empty()) first = r.raw;
    EXPECT_EQ(r.raw, first) << body;
  }
  EXPECT_EQ(location(code.path()), lanBase + code.path());
}

TEST_F(Relay, AnnouncedValuesThatAreNotTextAreRefusedAndChangeNothing) {
  start();
  auto code = open();
  ASSERT_EQ(announce(code, lanBase, "").status, "200 OK");
  // The wrong type is tried in each place with a proper base in the other. The whole announce is
  // refused, so the good half must not be stored either: a kept wanBase would win over lanBase in
  // the last line.
  for (const json& value : {json(42), json::array({wanBase}), json::object({{"a", 1}}), json(true)}) {
    EXPECT_EQ(announce(code, lanBase, value).status, "400 Bad Request") << value.dump();
    EXPECT_EQ(announce(code, value, wanBase).status, "400 Bad Request") << value.dump();
  }
  EXPECT_EQ(post("/api/booth/" + code.id + "/announce", "token=" + code.token).status, "400 Bad Request");
  EXPECT_EQ(location(code.path()), lanBase + code.path());
}

// A public relay behind its proxy, the shop announcing from 203.0.113.7:
// what it keeps of each base, and that a refused base is never redirected to.
TEST_F(Relay, OnlyAPrivateLanAddressAndTheShopsOwnPublicAddressAreKept) {
  startBehindProxy();
  const std::string shop = "203.0.113.7";
  // The kept fields are what the answer reports, the base as the relay stores it. Empty means
  // dropped: the announce itself gets 200 in each row. For a LAN base only plain http, a private
  // IPv4 address in plain decimal and a port from 1 to 65535 will do, with no path; the public
  // base may be https, may lack a port and must be the announcing address.
  struct Case {
    json lan, wan;
    std::string keptLan, keptWan;
  } cases[] = {
      {"http://192.168.1.5:53317", "", "http://192.168.1.5:53317", ""},
      {"http://10.0.0.1:1", "", "http://10.0.0.1:1", ""},
      {"http://172.16.0.9:65535", "", "http://172.16.0.9:65535", ""},
      {"http://172.31.255.255:8080", "", "http://172.31.255.255:8080", ""},
      {" http://192.168.1.5:53317//\n", "", "http://192.168.1.5:53317", ""},
      {"http://127.0.0.1:631/admin", "", "", ""},
      {"http://127.0.0.1:631", "", "", ""},
      {"http://192.168.1.5:631/admin", "", "", ""},
      {"http://192.168.1.5:53317?x=1", "", "", ""},
      {"http://192.168.1.5:53317#x", "", "", ""},
      {"http://192.168.1.5", "", "", ""},
      {"http://192.168.1.5:", "", "", ""},
      {"http://192.168.1.5:0", "", "", ""},
      {"http://192.168.1.5:65536", "", "", ""},
      {"http://192.168.1.5:053317", "", "", ""},
      {"http://192.168.01.5:53317", "", "", ""},
      {"http://3232235781:53317", "", "", ""},
      {"http://192.168.1:53317", "", "", ""},
      {"http://192.168.1.5.6:53317", "", "", ""},
      {"https://192.168.1.5:53317", "", "", ""},
      {"HTTP://192.168.1.5:53317", "", "", ""},
      {"http://u@192.168.1.5:53317", "", "", ""},
      {"http://172.32.0.1:80", "", "", ""},
      {"http://8.8.8.8:80", "", "", ""},
      {"http://169.254.1.1:80", "", "", ""},
      {"http://0.0.0.0:80", "", "", ""},
      {"http://printer.local:631", "", "", ""},
      {"http://[fd00::1]:80", "", "", ""},
      {"http://192.168.1.5:53317\r\nSet-Cookie: a=b", "", "", ""},
      {"javascript:alert(1)", "", "", ""},
      {"", "http://203.0.113.7:53317", "", "http://203.0.113.7:53317"},
      {"", "https://203.0.113.7", "", "https://203.0.113.7"},
      {"", "HTTPS://203.0.113.7:8443/", "", "https://203.0.113.7:8443"},
      {"", "http://203.0.113.8:53317", "", ""},
      {"", "https://phish.example", "", ""},
      {"", "https://shop.example:8443", "", ""},
      {"", "http://203.0.113.7:53317/admin", "", ""},
      {"", "http://203.0.113.7:53317?x", "", ""},
      {"", "http://203.0.113.7:0", "", ""},
      {"", "http://203.0.113.7:99999", "", ""},
      {"", "http://u@203.0.113.7", "", ""},
      {"", "http://203.0.113.007", "", ""},
      {"", "ftp://203.0.113.7", "", ""},
      {"", "//203.0.113.7", "", ""},
      {"", "http://127.0.0.1:631", "", ""},
      {"", "http://192.168.1.5:53317", "", ""},
      {"", "http://[::ffff:203.0.113.7]:80", "", ""},
      {"", "http://" + std::string(400, '7'), "", ""},
      {"http://10.1.2.3:53317", "http://203.0.113.7:53317", "http://10.1.2.3:53317", "http://203.0.113.7:53317"},
  };
  for (const auto& k : cases) {
    auto code = openVia(shop);
    auto kept = announceVia(code, k.lan, k.wan, shop);
    EXPECT_EQ(kept.first, k.keptLan) << k.lan.dump() << " " << k.wan.dump();
    EXPECT_EQ(kept.second, k.keptWan) << k.lan.dump() << " " << k.wan.dump();
    auto r = getVia(code.path(), "198.51.100.20");
    auto expected = k.keptWan.empty() ? k.keptLan : k.keptWan;
    if (expected.empty()) {
      EXPECT_EQ(r.status, "404 Not Found") << k.lan.dump() << " " << k.wan.dump();
      EXPECT_NE(r.body.find("店里电脑还没准备好"), std::string::npos) << r.body;
    } else {
      EXPECT_EQ(r.status, "302 Found") << r.raw;
      EXPECT_EQ(r.header("location"), expected + code.path());
    }
  }
  // A shop on IPv6: its own address in brackets, written the one usual way.
  const std::string shop6 = "2001:db8:5::7";
  // The comparison is by address and not by text: 2001:DB8:5:0::7 is the shop's own and is kept in
  // its short lower-case form. A neighbour's address, a zone, a missing colon before the port and
  // an address without brackets are dropped.
  for (const auto& [wan, kept] : std::vector<std::pair<std::string, std::string>>{
           {"http://[2001:DB8:5:0::7]:8080", "http://[2001:db8:5::7]:8080"},
           {"https://[2001:db8:5::7]", "https://[2001:db8:5::7]"},
           {"http://[2001:db8:5::8]:8080", ""},
           {"http://[2001:db8:5::7%25eth0]:8080", ""},
           {"http://[2001:db8:5::7]8080", ""},
           {"http://2001:db8:5::7:8080", ""},
       }) {
    auto code = openVia(shop6);
    EXPECT_EQ(announceVia(code, "", wan, shop6).second, kept) << wan;
  }
}

TEST_F(Relay, CloseNeedsTheRightToken) {
  start();
  auto code = open(), other = open();
  announce(code, lanBase, "");
  // Another code's token, none, one without its first character and one a character too long:
  // neither a part of the token nor more than it will do. The code still redirects after each.
  for (const auto& token : {other.token, std::string(), code.token.substr(1), code.token + "0"}) {
    EXPECT_EQ(closeCode(code.id, token).status, "404 Not Found") << token;
    EXPECT_EQ(location(code.path()), lanBase + code.path()) << token;
  }
  EXPECT_EQ(post("/api/booth/" + code.id + "/close", "").status, "404 Not Found");
  EXPECT_EQ(server->sessionCount(), 2u);

  EXPECT_EQ(closeCode(code.id, code.token).status, "200 OK");
  EXPECT_EQ(server->sessionCount(), 1u);
  EXPECT_TRUE(isVoid(get(code.path())));
  EXPECT_EQ(announce(code, lanBase, "").status, "404 Not Found");
  EXPECT_EQ(closeCode(code.id, code.token).status, "404 Not Found");
}

TEST_F(Relay, CodesExpireTwoHoursAfterOpening) {
  start();
  auto code = open();
  announce(code, lanBase, "");
  // The last moment still counts: exactly 7200 seconds on, the code works, and a thousandth later
  // it is gone for customers and shop alike.
  clock = t0 + 7200;
  EXPECT_EQ(location(code.path()), lanBase + code.path());
  clock = t0 + 7200.001;
  EXPECT_TRUE(isVoid(get(code.path())));
  EXPECT_EQ(announce(code, lanBase, "").status, "404 Not Found");
  EXPECT_EQ(closeCode(code.id, code.token).status, "404 Not Found");
  EXPECT_EQ(server->sessionCount(), 0u);
}

TEST_F(Relay, SessionCountIsBoundedAndExpiredCodesMakeRoom) {
  RelayConfig config;
  config.maxSessions = 3;
  // No code is announced here at first; with the usual short life of unannounced codes they would
  // make room by themselves and hide the cap.
  config.unannouncedLifetime = config.lifetime;
  start(config);
  auto a = open(), b = open();
  clock = t0 + 100;
  auto c = open();
  auto r = post("/api/booth/open", "{}");
  EXPECT_EQ(r.status, "503 Service Unavailable");
  EXPECT_EQ(server->sessionCount(), 3u);
  ASSERT_EQ(closeCode(b.id, b.token).status, "200 OK");
  // Takes the place of the closed code, at t0 + 100. At t0 + 7201 only the first code, opened at
  // t0, is past its 7200 seconds; this one and c last until t0 + 7300, so exactly one place is
  // free.
  open();
  EXPECT_EQ(post("/api/booth/open", "{}").status, "503 Service Unavailable");
  // The first code has expired, the later ones have not.
  clock = t0 + 7201;
  open();
  EXPECT_EQ(post("/api/booth/open", "{}").status, "503 Service Unavailable");
  EXPECT_EQ(server->sessionCount(), 3u);
  announce(c, lanBase, "");
  EXPECT_EQ(location(c.path()), lanBase + c.path());
  EXPECT_TRUE(isVoid(get(a.path())));
}

TEST_F(Relay, CodesNobodyAnnouncesForGoAfterMinutes) {
  RelayConfig config;
  config.maxSessions = 2;
  start(config);
  auto filler = open(), shop = open();
  announce(shop, lanBase, "");
  EXPECT_EQ(post("/api/booth/open", "{}").status, "503 Service Unavailable");
  clock = t0 + 121;
  // The filler is gone and makes room; the announced code keeps its two hours.
  EXPECT_EQ(post("/api/booth/open", "{}").status, "200 OK");
  EXPECT_TRUE(isVoid(get(filler.path())));
  clock = t0 + 7000;
  EXPECT_EQ(location(shop.path()), lanBase + shop.path());
}

TEST_F(Relay, OneAddressCannotHoldEveryCode) {
  RelayConfig config;
  config.maxSessionsPerAddress = 2;
  start(config);
  auto a = open("127.0.0.1");
  open("127.0.0.1");
  EXPECT_EQ(post("/api/booth/open", "{}", "127.0.0.1").status, "429 Too Many Requests");
  EXPECT_EQ(post("/api/booth/open", "{}", "127.0.0.2").status, "200 OK");
  closeCode(a.id, a.token);
  EXPECT_EQ(post("/api/booth/open", "{}", "127.0.0.1").status, "200 OK");
  EXPECT_EQ(server->sessionCount(), 3u);
}

// Codes count per IPv4 address, per IPv6 /64 and per /48; behind the proxy
// per client, not as one address for all.
TEST_F(Relay, CodesAreCountedPerAddressPer64AndPer48) {
  RelayConfig config;
  // Two per IPv4 address or /64 and three per /48. The steps build on each other: 2001:db8:1 has
  // two codes in its first /64 and one in its second, which fills the /48, so a fresh third /64 is
  // refused.
  config.maxSessionsPerAddress = 2;
  config.maxSessionsPer48 = 3;
  startBehindProxy(config);
  auto opens = [&](const std::string& client) {
    return postVia("/api/booth/open", "{}", client).status;
  };
  struct Step {
    std::string client, status;
  } steps[] = {
      {"203.0.113.1", "200 OK"},
      {"203.0.113.1", "200 OK"},
      {"203.0.113.1", "429 Too Many Requests"},
      {"203.0.113.2", "200 OK"},
      {"2001:db8:1:1::1", "200 OK"},
      {"2001:db8:1:1::2", "200 OK"},
      {"2001:db8:1:1:ffff::9", "429 Too Many Requests"},  // the same /64
      {"2001:db8:1:2::1", "200 OK"},                      // the same /48, another /64
      {"2001:db8:1:3::1", "429 Too Many Requests"},       // the /48 holds three
      {"2001:db8:1:ffff::1", "429 Too Many Requests"},
      {"2001:db8:2:1::1", "200 OK"},                      // another /48
  };
  for (const auto& k : steps) {
    auto r = postVia("/api/booth/open", "{}", k.client);
    EXPECT_EQ(r.status, k.status) << k.client;
    if (k.status != "200 OK") EXPECT_EQ(r.body, "开着的码太多了，请稍后再试");
  }
  EXPECT_EQ(server->sessionCount(), 7u);
  // A closed code gives its place back to its /64 and its /48.
  auto code = openVia("2001:db8:3:1::1");
  EXPECT_EQ(opens("2001:db8:3:1::1"), "200 OK");
  EXPECT_EQ(opens("2001:db8:3:1::1"), "429 Too Many Requests");
  ASSERT_EQ(postVia("/api/booth/" + code.id + "/close?token=" + code.token, "", "2001:db8:3:1::1").status, "200 OK");
  EXPECT_EQ(opens("2001:db8:3:1::1"), "200 OK");
}

TEST_F(Relay, OnlyAnAnnouncedAddressGivesACodeItsHours) {
  start();
  // Three ways to end up without an address: no announce, one with nothing in it, and one whose
  // bases are both dropped. The last two are answered with 200 and still give the code no more
  // time.
  auto silent = open(), empty = open(), refused = open(), shop = open();
  ASSERT_EQ(announce(empty, "", "").status, "200 OK");
  ASSERT_EQ(announce(refused, "http://127.0.0.1:631/admin", "https://phish.example").status, "200 OK");
  ASSERT_EQ(announce(shop, lanBase, "").status, "200 OK");
  clock = t0 + 100;
  // Announcing nothing again and again changes nothing either.
  ASSERT_EQ(announce(empty, "", "").status, "200 OK");
  // At exactly 120 seconds all four are there, half a second later only the announced one. The
  // announce at 100 seconds would have moved the limit if an empty one counted.
  clock = t0 + 120;
  EXPECT_EQ(server->sessionCount(), 4u);
  clock = t0 + 120.5;
  for (auto* c : {&silent, &empty, &refused}) {
    EXPECT_TRUE(isVoid(get(c->path())));
    EXPECT_EQ(announce(*c, lanBase, "").status, "404 Not Found");
  }
  EXPECT_EQ(server->sessionCount(), 1u);
  clock = t0 + 7200;
  EXPECT_EQ(location(shop.path()), lanBase + shop.path());
  // An announce that no longer has an address keeps the hours given, sends nobody anywhere.
  ASSERT_EQ(announce(shop, "", "").status, "200 OK");
  EXPECT_NE(get(shop.path()).body.find("店里电脑还没准备好"), std::string::npos);
}

TEST_F(Relay, AFullTableRefusesNewCodesAndLeavesLiveOnesAlone) {
  RelayConfig config;
  config.maxSessions = 3;
  start(config);
  auto a = open("127.0.0.1"), b = open("127.0.0.2"), c = open("127.0.0.3");
  announce(a, lanBase, "");
  announce(b, lanBase, wanBase);
  for (int i = 0; i < 20; ++i) {
    // Each request comes from another address, so the refusal can only be due to the full table
    // and not to a cap per address; 503 against 429 shows the difference.
    auto r = post("/api/booth/open", "{}", ("127.0.1." + std::to_string(i + 1)).c_str());
    EXPECT_EQ(r.status, "503 Service Unavailable");
    EXPECT_EQ(r.body, "中转已满，请稍后再试");
  }
  EXPECT_EQ(server->sessionCount(), 3u);
  EXPECT_EQ(location(a.path()), lanBase + a.path());
  EXPECT_EQ(location(b.path()), wanBase + b.path());
  // Even the one nobody announced for keeps its minutes, and can still be announced.
  clock = t0 + 119;
  ASSERT_EQ(announce(c, lanBase, "").status, "200 OK");
  clock = t0 + 7000;
  EXPECT_EQ(location(c.path()), lanBase + c.path());
}

TEST_F(Relay, ForwardedForCountsOnlyBehindTheProxyAndOnlyItsLastHop) {
  // Without the switch the header is anyone's say.
  start();
  auto code = openVia("203.0.113.7");
  EXPECT_EQ(announceVia(code, lanBase, "http://203.0.113.7:53317", "203.0.113.7").second, "");
  // This relay listens on loopback only: its shop is on this computer.
  EXPECT_EQ(announceVia(code, lanBase, wanBase, "203.0.113.7").second, wanBase);
  server->stop();

  startBehindProxy();
  code = openVia("198.51.100.1, 203.0.113.7");
  EXPECT_EQ(announceVia(code, lanBase, "http://198.51.100.1:53317", "198.51.100.1, 203.0.113.7").second, "");
  EXPECT_EQ(announceVia(code, lanBase, "http://203.0.113.7:53317", "198.51.100.1,203.0.113.7").second,
            "http://203.0.113.7:53317");
  // A last hop that is no address, or none at all, is a broken proxy (or a
  // process that skips it): nothing is done for it, lest all clients be one.
  for (const char* bad : {"", "203.0.113.7, unknown", "203.0.113.7:4711", "fe80::1%1", "203.0.113.7,"}) {
    // Answered with 400 for opening, visiting and announcing. The table has no header, a word, an
    // address with a port, one with a zone and an empty last entry. The base kept before must
    // outlast these, as the redirect after the loop shows.
    EXPECT_EQ(postVia("/api/booth/open", "{}", bad).status, "400 Bad Request") << bad;
    EXPECT_EQ(getVia(code.path(), bad).status, "400 Bad Request") << bad;
    EXPECT_EQ(announceVia(code, lanBase, wanBase, bad).first, "400 Bad Request") << bad;
  }
  EXPECT_EQ(getVia(code.path(), "198.51.100.1, 203.0.113.7").header("location"),
            "http://203.0.113.7:53317" + code.path());
  EXPECT_EQ(server->sessionCount(), 1u);
}

TEST_F(Relay, BehindTheProxyLoopbackIsNotOneAddressForConnections) {
  RelayConfig config;
  config.maxPerAddress = 2;
  startBehindProxy(config);
  Client silent1(port), silent2(port);
  silent1.send("GET /");
  silent2.send("GET /");
  EXPECT_EQ(getVia("/", "203.0.113.7").status, "404 Not Found");
}

TEST_F(Relay, AShortAddressAsksForThePinAndCostsNothing) {
  start();  // 5 wrong per address
  auto code = open();
  announce(code, lanBase, "");
  // No PIN, an empty one and another parameter all bring up the form. Six visits each exceed the
  // five wrong PINs allowed even for a single path, so counting them would lock the address.
  for (auto path : {"/b/" + code.id, "/b/" + code.id + "?p=", "/b/" + code.id + "?x=1"}) {
    for (int i = 0; i < 6; ++i) {
      auto r = get(path, "127.0.0.1");
      EXPECT_EQ(r.status, "200 OK") << path << ": " << r.raw;
      EXPECT_NE(r.body.find("name=\"p\""), std::string::npos) << path;
      EXPECT_NE(r.body.find("请输入店里屏幕上的四位口令"), std::string::npos) << path;
      EXPECT_TRUE(r.header("location").empty());
    }
  }
  // Eighteen visits without a PIN locked nobody.
  EXPECT_EQ(location(code.path(), "127.0.0.1"), lanBase + code.path());
  // The form tells nothing of whether a code exists; a PIN for an unknown one is void.
  std::string unknown = code.id;
  unknown[0] = unknown[0] == 'a' ? 'b' : 'a';
  EXPECT_EQ(get("/b/" + unknown, "127.0.0.1").raw, get("/b/" + code.id, "127.0.0.1").raw);
  EXPECT_TRUE(isVoid(get("/b/" + unknown + "?p=" + code.pin, "127.0.0.1")));
}

// A customer whose browser asks for English gets the relay's pages and refusals in English.
TEST_F(Relay, PagesAndRefusalsInTheCustomersLanguage) {
  start();
  auto code = open();
  auto english = [&](const std::string& path) {
    return exchange("GET " + path + " HTTP/1.1\r\nAccept-Language: en-US,en;q=0.9\r\n\r\n");
  };
  struct Case {
    std::string path, status, says;
  } cases[] = {
      {"/b/" + code.id, "200 OK", "<p>Enter the four-digit PIN shown on the shop's screen</p>"},
      {code.path(), "404 Not Found", "<p>The shop's computer is not ready yet; scan again in a moment</p>"},
      {"/b/" + code.id + "?p=" + otherPin(code.pin), "404 Not Found", "<p>This code is no longer valid</p>"},
  };
  for (auto& c : cases) {
    auto r = english(c.path);
    EXPECT_EQ(r.status, c.status) << c.path;
    EXPECT_EQ(r.header("vary"), "Accept-Language") << c.path;
    EXPECT_NE(r.body.find("<html lang=\"en\">"), std::string::npos) << r.body;
    EXPECT_NE(r.body.find("<title>Tessora store code</title>"), std::string::npos) << r.body;
    EXPECT_NE(r.body.find(c.says), std::string::npos) << r.body;
    EXPECT_FALSE(hasChinese(r.body)) << r.body;
  }
  EXPECT_NE(english("/b/" + code.id).body.find(">OK</button>"), std::string::npos);
  auto missing = english("/nothing");
  EXPECT_EQ(missing.status + " " + missing.body, "404 Not Found Page not found");
  // Without the header: Tessora's Chinese.
  auto chinese = get("/b/" + code.id);
  EXPECT_NE(chinese.body.find("<html lang=\"zh-CN\">"), std::string::npos);
  EXPECT_NE(chinese.body.find("<title>Tessora门店码</title>"), std::string::npos);
  EXPECT_NE(chinese.body.find(">确定</button>"), std::string::npos);
}

TEST_F(Relay, WrongPinsLockOneAddressOutAndOthersStillGetThrough) {
  start();  // 5 wrong per address, 20 per code, 600 s doubling
  auto code = open(), neighbour = open();
  announce(code, lanBase, "");
  announce(neighbour, lanBase, "");
  auto wrong = "/b/" + code.id + "?p=" + otherPin(code.pin);
  auto first = get(wrong, "127.0.0.1");
  // With the one above these make four wrong PINs. The right PIN in between is admitted but takes
  // none of them back, since one more is enough for the lock.
  for (int i = 1; i < 4; ++i) EXPECT_TRUE(isVoid(get(wrong, "127.0.0.1")));
  // Still open to the right PIN after four.
  EXPECT_EQ(location(code.path(), "127.0.0.1"), lanBase + code.path());
  EXPECT_TRUE(isVoid(get(wrong, "127.0.0.1")));
  // The fifth locked it: the right PIN now looks exactly like a wrong one.
  EXPECT_EQ(get(code.path(), "127.0.0.1").raw, first.raw);
  // The lock holds for one address at one code: another address gets in, and this address gets in
  // at the neighbour's code.
  EXPECT_EQ(location(code.path(), "127.0.0.2"), lanBase + code.path());
  EXPECT_EQ(location(neighbour.path(), "127.0.0.1"), lanBase + neighbour.path());

  // The first lock runs to t0 + 600. The five wrong PINs after it lock at t0 + 600 for 1200
  // seconds, so 599 and 1199 seconds in are refused and 600 and 1200 are not.
  clock = t0 + 599;
  EXPECT_EQ(location(code.path(), "127.0.0.1"), "");
  clock = t0 + 600;
  EXPECT_EQ(location(code.path(), "127.0.0.1"), lanBase + code.path());
  // The next lock lasts twice as long.
  for (int i = 0; i < 5; ++i) get(wrong, "127.0.0.1");
  clock = t0 + 600 + 1199;
  EXPECT_EQ(location(code.path(), "127.0.0.1"), "");
  clock = t0 + 600 + 1200;
  EXPECT_EQ(location(code.path(), "127.0.0.1"), lanBase + code.path());
}

TEST_F(Relay, WrongPinsFromManyAddressesNeverLockOthersOut) {
  start();
  auto code = open();
  announce(code, lanBase, "");
  auto wrong = "/b/" + code.id + "?p=" + otherPin(code.pin);
  // Twenty strangers, five wrong each: every one of them is locked out...
  for (int host = 10; host < 30; ++host) {
    auto from = "127.0.0." + std::to_string(host);
    for (int i = 0; i < 5; ++i) EXPECT_TRUE(isVoid(get(wrong, from.c_str())));
    EXPECT_EQ(location(code.path(), from.c_str()), "") << from;
  }
  // ...and a customer with the right PIN still gets through.
  EXPECT_EQ(location(code.path(), "127.0.0.40"), lanBase + code.path());
}

// Behind the proxy, every request comes from loopback: the locks must fall
// on the client the proxy names, one /64 for IPv6.
TEST_F(Relay, BehindTheProxyWrongPinsLockOnlyTheClientThatSentThem) {
  startBehindProxy();
  auto code = openVia("203.0.113.7");
  announceVia(code, "http://192.168.1.5:53317", "http://203.0.113.7:53317", "203.0.113.7");
  const std::string shopPath = "http://203.0.113.7:53317" + code.path();
  auto wrong = "/b/" + code.id + "?p=" + otherPin(code.pin);
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(isVoid(getVia(wrong, "198.51.100.9")));
  EXPECT_TRUE(isVoid(getVia(code.path(), "198.51.100.9")));
  // Claiming another address in its own header does not help the stranger.
  EXPECT_TRUE(isVoid(getVia(code.path(), "198.51.100.10, 198.51.100.9")));
  EXPECT_EQ(getVia(code.path(), "198.51.100.10").header("location"), shopPath);
  // For IPv6 the lock covers a /64, as one customer's line commonly has a whole one to pick from:
  // ::2 is refused after ::1 guessed, the next /64 is not. A last hop in brackets is read as the
  // same kind of address.
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(isVoid(getVia(wrong, "2001:db8:77:1::1")));
  EXPECT_TRUE(isVoid(getVia(code.path(), "2001:db8:77:1::2"))) << "the same /64";
  EXPECT_EQ(getVia(code.path(), "2001:db8:77:2::1").header("location"), shopPath) << "the next /64";
  EXPECT_EQ(getVia(code.path(), "[2001:db8:77:3::1]").header("location"), shopPath);
}

TEST_F(Relay, ABrowserAlreadySentOnIsSentOnEvenFromALockedAddress) {
  start();
  auto code = open();
  announce(code, lanBase, "");
  // A customer behind the same public address as a stranger.
  auto first = get(code.path(), "127.0.0.50");
  ASSERT_EQ(first.status, "302 Found");
  auto setCookie = first.header("set-cookie");
  std::smatch m;
  // A right PIN earns a pass of 32 hex digits. Its path limits it to this code, so the browser
  // does not send it along for others, and HttpOnly keeps it from scripts in the page.
  ASSERT_TRUE(std::regex_search(setCookie, m, std::regex("^(tessora_pass=[0-9a-f]{32});")))
      << setCookie;
  EXPECT_NE(setCookie.find("; Path=/b/" + code.id + ";"), std::string::npos) << setCookie;
  EXPECT_NE(setCookie.find("HttpOnly"), std::string::npos) << setCookie;
  EXPECT_NE(setCookie.find("SameSite=Lax"), std::string::npos) << setCookie;
  // The relay's own address is https here.
  EXPECT_NE(setCookie.find("Secure"), std::string::npos) << setCookie;
  std::string cookie = m[1];

  auto wrong = "/b/" + code.id + "?p=" + otherPin(code.pin);
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(isVoid(get(wrong, "127.0.0.50")));
  auto withCookie = [&](const std::string& path, const std::string& value) {
    return exchange("GET " + path + " HTTP/1.1\r\nHost: relay.example\r\nCookie: a=1; " + value + "\r\n\r\n",
                    "127.0.0.50");
  };
  // The address is locked by now: with the pass and the right PIN the browser is sent on, without
  // the pass or with a made-up one of the right length it is not.
  EXPECT_EQ(withCookie(code.path(), cookie).header("location"), lanBase + code.path());
  EXPECT_TRUE(isVoid(get(code.path(), "127.0.0.50")));
  EXPECT_TRUE(isVoid(withCookie(code.path(), "tessora_pass=" + std::string(32, '0'))));
  // The pass is no PIN: with a wrong one the browser is refused like any other.
  EXPECT_TRUE(isVoid(withCookie(wrong, cookie)));
}

// How a relay answered one customer visit.
enum class Told { wrong, sentOnJudged, sentOnUnjudged, other };

// Reads from the answer alone whether the relay judged the PIN: a judged right one gets a pass
// with its redirect, an unjudged visit a redirect without it. The remaining answers, the waiting
// page among them, fall under other.
Told told(const Reply& r) {
  if (isVoid(r)) return Told::wrong;
  if (r.status != "302 Found") return Told::other;
  return r.header("set-cookie").empty() ? Told::sentOnUnjudged : Told::sentOnJudged;
}

// Different wrong PINs for n from 0 to 9998; n = 9999 would come round to the real one. With PIN
// 9998, n = 0 gives 9999 and n = 1 gives 0000.
std::string wrongPin(const std::string& pin, int n) {
  char text[8];
  std::snprintf(text, sizeof text, "%04d", (std::stoi(pin) + 1 + n) % 10000);
  return text;
}

std::string hex(int n) {
  char text[8];
  std::snprintf(text, sizeof text, "%x", n);
  return text;
}

// A guesser walks through wrong PINs, changing its address as it likes. The
// relay answers only a bounded number of them as wrong; every later one,
// and a right PIN from the same place, is sent on to the shop unjudged (the
// shop checks the PIN there and renews a code that is guessed at), so no
// answer tells the guesser which PIN is right.
TEST_F(Relay, EachSiteAndEachCodeGetOnlyABoundedNumberOfJudgedGuesses) {
  // client gives the address of the n-th guess, judged the number of guesses answered as wrong
  // before the rest are sent on. sameSite is a new client within the spent range; otherSite lies
  // outside it, and otherSiteJudged is false where the code's own share is spent too.
  struct Case {
    const char* what;
    std::function<std::string(int)> client;  // of the n-th guess
    int judged;
    std::string sameSite, otherSite;  // fresh clients near and far
    bool otherSiteJudged;
  };
  // Four guesses per address stay under the five that lock one, so only the wider shares can stop
  // them. In the first case the group grows by 256 every four guesses, 1, 101, 201 in hex, which
  // is another /56 each time, so the /48 ends it at 50. In the second it runs from 0 to 4a, all in
  // one /56, which ends at 20. The last two spread wider than that, so the code's 100 decides.
  const std::vector<Case> cases = {
      {"a new /64 every four guesses, each in another /56 of one /48",
       [](int n) { return "2001:db8:a:" + hex((n / 4) * 256 + 1) + "::1"; }, 50, "2001:db8:a:ffff::9",
       "2001:db8:b:1::1", true},
      {"a new /64 every four guesses, all in one /56",
       [](int n) { return "2001:db8:a:" + hex(n / 4) + "::1"; }, 20, "2001:db8:a:ff::9", "2001:db8:a:100::1", true},
      {"a new IPv4 address every four guesses",
       [](int n) { return "198.51.100." + std::to_string(n / 4 + 1); }, 100, "203.0.113.200", "2001:db8:c:1::1",
       false},
      {"a new IPv6 /48 every guess", [](int n) { return "2001:db8:" + hex(n + 1) + ":1::1"; }, 100, "2001:db8:ffff:1::1",
       "198.51.100.250", false},
  };
  startBehindProxy();  // 5 wrong per address, 20 per /56, 50 per /48, 100 per code
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto code = openVia("203.0.113.7");
    announceVia(code, lanBase, "", "203.0.113.7");
    int judged = 0;
    for (int n = 0; n < 300; ++n) {
      auto path = "/b/" + code.id + "?p=" + wrongPin(code.pin, n);
      auto r = getVia(path, c.client(n));
      auto how = told(r);
      if (how == Told::wrong) {
        ++judged;
      } else {
        ASSERT_EQ(how, Told::sentOnUnjudged) << n << " " << r.raw;
        EXPECT_EQ(r.header("location"), lanBase + path);
        // Together with the count after the loop this fixes the order: the first guesses up to the
        // share are judged, all later ones are not, with no mixing.
        EXPECT_GE(n, c.judged) << "sent on before its share was spent";
      }
    }
    EXPECT_EQ(judged, c.judged);
    // A right PIN from the spent place looks like a wrong one from there.
    EXPECT_EQ(told(getVia(code.path(), c.sameSite)), Told::sentOnUnjudged);
    EXPECT_EQ(told(getVia("/b/" + code.id + "?p=" + otherPin(code.pin), c.sameSite)), Told::sentOnUnjudged);
    // A range outside has its own share and is judged as usual while the code has some left: 50 or
    // 20 are spent of 100. A judged wrong PIN does not hinder the right one after it.
    if (c.otherSiteJudged) {
      EXPECT_EQ(told(getVia("/b/" + code.id + "?p=" + otherPin(code.pin), c.otherSite)), Told::wrong);
      EXPECT_EQ(told(getVia(code.path(), c.otherSite)), Told::sentOnJudged);
    } else {
      EXPECT_EQ(told(getVia(code.path(), c.otherSite)), Told::sentOnUnjudged);
    }
    EXPECT_EQ(postVia("/api/booth/" + code.id + "/close?token=" + code.token, "", "203.0.113.7").status, "200 OK");
  }
  EXPECT_EQ(server->pinCounterCount(), 0u) << "closed codes keep no counters";
}

// Whatever strangers spend, a customer's way in stays: one already sent on
// (its pass) and one arriving with the right PIN alike.
TEST_F(Relay, PastEveryShareCustomersStillGetThrough) {
  startBehindProxy();
  auto code = openVia("203.0.113.7");
  announceVia(code, lanBase, "", "203.0.113.7");
  // The customer comes first, while the PIN is still judged: a pass is handed out only then, and
  // later this one is all that tells the customer from the stranger in the same /64.
  auto first = getVia(code.path(), "2001:db8:a:1::1");
  ASSERT_EQ(told(first), Told::sentOnJudged);
  std::smatch m;
  auto setCookie = first.header("set-cookie");
  ASSERT_TRUE(std::regex_search(setCookie, m, std::regex("^(tessora_pass=[0-9a-f]{32});"))) << setCookie;
  std::string pass = m[1];
  // A stranger in the customer's own /64 locks it, then others spend the
  // /48's and the code's shares.
  for (int n = 0; n < 5; ++n)
    EXPECT_EQ(told(getVia("/b/" + code.id + "?p=" + wrongPin(code.pin, n), "2001:db8:a:1::2")), Told::wrong);
  // With the five before, these 95 make the hundred that spend the code's share. Four per address
  // lock none of those.
  for (int n = 0; n < 95; ++n)
    getVia("/b/" + code.id + "?p=" + wrongPin(code.pin, n), "198.51.100." + std::to_string(n / 4 + 1));
  // A lock on an address comes before the spent share, so the customer without the pass gets the
  // void page while fresh addresses are sent on.
  EXPECT_EQ(told(getVia(code.path(), "2001:db8:a:1::1")), Told::wrong) << "its /64 is still locked";
  EXPECT_EQ(getVia(code.path(), "2001:db8:a:1::1", pass).header("location"), lanBase + code.path());
  EXPECT_EQ(getVia(code.path(), "203.0.113.99").header("location"), lanBase + code.path());
  EXPECT_EQ(getVia(code.path(), "2001:db8:a:2::1").header("location"), lanBase + code.path());
  // Unjudged visits carry no pass: it would tell a right PIN from a wrong one.
  EXPECT_EQ(told(getVia(code.path(), "2001:db8:a:2::1")), Told::sentOnUnjudged);
}

// The counters are memory a stranger spends: bounded per code by its share
// of wrong PINs (three per guess at most) and over all codes by a cap. A
// guess the relay cannot count is sent on unjudged, never answered.
TEST_F(Relay, PinCountersStayBounded) {
  RelayConfig config;
  // Ten guesses, each from a new /48, take three counters apiece, for the /64, the /56 and the
  // /48: that fills the 30 exactly.
  config.maxPinCounters = 30;
  startBehindProxy(config);
  auto code = openVia("203.0.113.7");
  announceVia(code, lanBase, "", "203.0.113.7");
  auto other = openVia("203.0.113.8");
  announceVia(other, lanBase, "", "203.0.113.8");
  for (int n = 0; n < 10; ++n)
    EXPECT_EQ(told(getVia("/b/" + code.id + "?p=" + wrongPin(code.pin, n), "2001:db8:" + hex(n + 1) + ":1::1")),
              Told::wrong);
  EXPECT_EQ(server->pinCounterCount(), 30u);
  struct Visit {
    const char* what;
    std::string client, path;
    Told expected;
  };
  // Once full, only a client whose counters all exist can be judged. The second visit shares a /56
  // and a /48 with a counted one and lacks just the /64, which is enough to be sent on. The cap is
  // for all codes together, so the other code is affected too.
  const std::vector<Visit> visits = {
      {"a counted client, wrong PIN", "2001:db8:1:1::1", "/b/" + code.id + "?p=" + otherPin(code.pin), Told::wrong},
      {"a new /64 of a counted /56", "2001:db8:1:2::1", "/b/" + code.id + "?p=" + otherPin(code.pin),
       Told::sentOnUnjudged},
      {"a new /48, wrong PIN", "2001:db8:ff:1::1", "/b/" + code.id + "?p=" + otherPin(code.pin), Told::sentOnUnjudged},
      {"a new /48, right PIN", "2001:db8:ff:1::1", code.path(), Told::sentOnUnjudged},
      {"a new IPv4 address at another code", "198.51.100.1", "/b/" + other.id + "?p=" + otherPin(other.pin),
       Told::sentOnUnjudged},
  };
  for (const auto& v : visits) EXPECT_EQ(told(getVia(v.path, v.client)), v.expected) << v.what;
  EXPECT_EQ(server->pinCounterCount(), 30u);
  // Counters go with their code.
  EXPECT_EQ(postVia("/api/booth/" + code.id + "/close?token=" + code.token, "", "203.0.113.7").status, "200 OK");
  EXPECT_EQ(server->pinCounterCount(), 0u);
  EXPECT_EQ(told(getVia("/b/" + other.id + "?p=" + otherPin(other.pin), "198.51.100.1")), Told::wrong);
  server->stop();

  // Without the cap, one code's counters end with its share: 100 wrong PINs, three counters each.
  startBehindProxy();
  code = openVia("203.0.113.7");
  announceVia(code, lanBase, "", "203.0.113.7");
  // Of these 400 guesses, all from different /48s, the first hundred are counted and the other
  // three hundred add nothing: 100 times 3 counters.
  for (int n = 0; n < 400; ++n)
    getVia("/b/" + code.id + "?p=" + wrongPin(code.pin, n), "2001:db8:" + hex(n + 1) + ":1::1");
  EXPECT_EQ(server->pinCounterCount(), 300u);
}

TEST_F(Relay, RedirectNeverCarriesForeignHeaderLines) {
  start();
  auto code = open();
  announce(code, lanBase, "");
  // A bare carriage return, a control character and raw UTF-8 bytes in the request target. The
  // target is copied into the Location header, so these are refused before a redirect is made.
  for (const auto& tail : {std::string("&x=\rSet-Cookie:a=b"), std::string("&x=\x01"), std::string("&x=\xe4\xbd\xa0")}) {
    auto r = get(code.path() + tail);
    EXPECT_EQ(r.status, "400 Bad Request") << tail;
    EXPECT_EQ(r.head.find("Set-Cookie"), std::string::npos);
  }
}

TEST_F(Relay, BodiesAndHeadersAreBounded) {
  start();
  // Refused on the stated length, before the body comes.
  auto r = exchange(
      "POST /api/booth/open HTTP/1.1\r\nHost: relay.example\r\nContent-Length: 16385\r\n\r\n{\"name\":\"x\"");
  EXPECT_EQ(r.status, "413 Content Too Large");
  // The text around the 16384 letters adds 11 bytes, so this is 16395 long. The announce goes to
  // an id that does not exist and still gets 413: the size is judged before the code.
  std::string big = R"({"name":")" + std::string(16384, 'a') + "\"}";
  EXPECT_EQ(post("/api/booth/open", big).status, "413 Content Too Large");
  EXPECT_EQ(post("/api/booth/" + std::string(10, 'a') + "/announce", big).status, "413 Content Too Large");
  // The same over a chunked body.
  auto chunked = [](const std::string& body) {
    // The chunk size is written in hex, 400b for the 16395 bytes. No Content-Length is given here,
    // so the limit has to hold without one.
    char size[16];
    std::snprintf(size, sizeof size, "%zx", body.size());
    return "POST /api/booth/open HTTP/1.1\r\nHost: relay.example\r\nTransfer-Encoding: chunked\r\n\r\n" +
           std::string(size) + "\r\n" + body + "\r\n0\r\n\r\n";
  };
  EXPECT_EQ(exchange(chunked(big)).status, "413 Content Too Large");
  EXPECT_EQ(exchange("POST /api/booth/open HTTP/1.1\r\nContent-Length: -2\r\n\r\n{}").status, "400 Bad Request");
  std::string header = "POST /api/booth/open HTTP/1.1\r\nX-Pad: " + std::string(70000, 'p') + "\r\n\r\n{}";
  auto tooLong = exchange(header);
  EXPECT_TRUE(!tooLong.answered || tooLong.status == "431 Request Header Fields Too Large") << tooLong.head;
  EXPECT_EQ(server->sessionCount(), 0u);

  // Within the limits both ways work; a long name is cut at a character boundary.
  std::string longName;
  // Each character takes three bytes, 300 in all. The name kept has 198 bytes, 66 whole
  // characters; one or two bytes more would cut the next one apart.
  for (int i = 0; i < 100; ++i) longName += "长";
  auto ok = exchange(chunked(json{{"name", longName}}.dump()));
  ASSERT_EQ(ok.status, "200 OK") << ok.raw;
  auto name = json::parse(ok.body)["name"].get<std::string>();
  EXPECT_EQ(name, longName.substr(0, 198));
  EXPECT_EQ(server->sessionCount(), 1u);
}

TEST_F(Relay, WaitsForTheBodyAfterOneHundredContinue) {
  start();
  Client c(port);
  std::string body = R"({"name":"店"})";
  // Only the head is sent and the interim answer is read before the body follows. A relay that
  // answered or closed without waiting for the body would fail at one of these reads.
  c.send("POST /api/booth/open HTTP/1.1\r\nHost: relay.example\r\nExpect: 100-continue\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n");
  EXPECT_EQ(c.readHead(), "HTTP/1.1 100 Continue\r\n\r\n");
  c.send(body);
  auto r = c.reply();
  EXPECT_EQ(r.status, "200 OK");
  EXPECT_EQ(json::parse(r.body)["name"], "店");
}

TEST_F(Relay, EverythingElseIsNotFound) {
  start();
  auto code = open();
  announce(code, lanBase, "");
  // Known paths under another method, with a part too many, or with an empty id. Where the code's
  // id, PIN and token are given they are right, so only method and path can be the cause, and the
  // GET on close must not have closed it, as the last check shows.
  std::vector<std::pair<std::string, std::string>> requests = {
      {"GET", "/"},
      {"GET", "/api/booth/open"},
      {"PUT", "/api/booth/open"},
      {"POST", code.path()},
      {"HEAD", code.path()},
      {"GET", "/b/" + code.id + "/x?p=" + code.pin},
      {"GET", "/b//" + code.id + "?p=" + code.pin},
      {"GET", "/b/"},
      {"GET", "/api/booth/" + code.id + "/close?token=" + code.token},
      {"POST", "/api/booth//close?token=" + code.token},
      {"POST", "/api/booth/" + code.id + "/close/x?token=" + code.token},
      {"POST", "/api/booth/" + code.id + "/info?p=" + code.pin},
      {"OPTIONS", "/api/booth/open"},
      {"GET", "/upload"},
  };
  for (const auto& [method, path] : requests) {
    auto r = exchange(method + " " + path + " HTTP/1.1\r\nHost: relay.example\r\nContent-Length: 0\r\n\r\n");
    EXPECT_EQ(r.status, "404 Not Found") << method << " " << path;
    EXPECT_EQ(r.body, "找不到页面") << method << " " << path;
  }
  EXPECT_EQ(server->sessionCount(), 1u);
  EXPECT_EQ(location(code.path()), lanBase + code.path());
}

TEST_F(Relay, OneAddressGetsOnlyItsShareOfConnections) {
  RelayConfig config;
  config.maxPerAddress = 2;
  start(config);
  Client silent1(port, "127.0.0.1"), silent2(port, "127.0.0.1");
  silent1.send("GET /");  // an unfinished request
  Client third(port, "127.0.0.1");
  third.send("GET / HTTP/1.1\r\n\r\n");
  EXPECT_FALSE(third.reply().answered);
  EXPECT_EQ(get("/", "127.0.0.2").status, "404 Not Found");
}

TEST_F(Relay, AtTheConnectionCapTheOldestUnfinishedRequestMakesRoom) {
  RelayConfig config;
  config.maxConnections = 3;
  start(config);
  // Three connections from different addresses fill the cap without touching a share per address.
  // The fourth is served, and the one opened first is closed without a byte of answer.
  Client oldest(port, "127.0.0.3"), b(port, "127.0.0.4"), c(port, "127.0.0.5");
  oldest.send("GET /");
  EXPECT_EQ(get("/", "127.0.0.6").status, "404 Not Found");
  EXPECT_EQ(oldest.readAll(), "");
}

TEST_F(Relay, SilentConnectionsAreDropped) {
  RelayConfig config;
  config.requestTimeout = std::chrono::milliseconds(50);
  start(config);
  Client slow(port);
  // The head is complete, the body has one of its 20 bytes. The time limit covers this wait too,
  // and what came so far opens no code.
  slow.send("POST /api/booth/open HTTP/1.1\r\nContent-Length: 20\r\n\r\n{");
  EXPECT_EQ(slow.readAll(), "");
  EXPECT_EQ(server->sessionCount(), 0u);
}

TEST_F(Relay, ServesOverIPv6) {
  RelayConfig config;
  // Set up by hand, because the fixture's helpers connect over IPv4 while this relay listens on
  // ::1 alone, at a port the system picks. On a machine without IPv6 start throws and the test is
  // skipped; TearDown then stops a relay that did not start.
  config.listen = asio::ip::tcp::endpoint(asio::ip::address_v6::loopback(), 0);
  config.publicURL = "https://relay.example";
  config.clock = [this] { return clock.load(); };
  server = RelayServer::create(net, config);
  try {
    server->start();
  } catch (const std::exception& e) {
    GTEST_SKIP() << "no IPv6 loopback: " << e.what();
  }
  Client c(server->localEndpoint().port(), nullptr, true);
  c.send(postRequest("/api/booth/open", "{}"));
  auto r = c.reply();
  ASSERT_EQ(r.status, "200 OK");
  EXPECT_EQ(server->sessionCount(), 1u);
}

// One request from a chosen source address to a chosen relay address.
std::string exchangeFrom(const std::string& from, const std::string& to, uint16_t port, const std::string& request) {
  bool v6 = to.find(':') != std::string::npos;
  int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
  // After 20 seconds without data recv fails and the loop below ends, so a relay that keeps silent
  // cannot hang the test.
  timeval tv{20, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_storage src{}, dst{};
  socklen_t len;
  if (v6) {
    auto* s6 = reinterpret_cast<sockaddr_in6*>(&src);
    auto* d6 = reinterpret_cast<sockaddr_in6*>(&dst);
    s6->sin6_family = d6->sin6_family = AF_INET6;
    ::inet_pton(AF_INET6, from.c_str(), &s6->sin6_addr);
    ::inet_pton(AF_INET6, to.c_str(), &d6->sin6_addr);
    d6->sin6_port = htons(port);
    len = sizeof(sockaddr_in6);
  } else {
    auto* s4 = reinterpret_cast<sockaddr_in*>(&src);
    auto* d4 = reinterpret_cast<sockaddr_in*>(&dst);
    s4->sin_family = d4->sin_family = AF_INET;
    ::inet_pton(AF_INET, from.c_str(), &s4->sin_addr);
    ::inet_pton(AF_INET, to.c_str(), &d4->sin_addr);
    d4->sin_port = htons(port);
    len = sizeof(sockaddr_in);
  }
  // A failed bind or connect is returned as text in place of an answer. It holds no blank line, so
  // parseReply takes it for unanswered and the message shows up in raw.
  std::string out;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&src), len) != 0) {
    out = "bind " + from + ": " + std::strerror(errno);
  } else if (::connect(fd, reinterpret_cast<sockaddr*>(&dst), len) != 0) {
    out = "connect " + to + ": " + std::strerror(errno);
  } else if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == ssize_t(request.size())) {
    char buf[16384];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) out.append(buf, size_t(n));
  }
  ::close(fd);
  return out;
}

// Real IPv6 sources in distinct /64s and /48s: a network namespace of the
// test's own, with documentation addresses on its loopback interface. The
// checks run in a child process; it reports what failed through a pipe.
TEST(RelayOwnNetwork, CapsAndLocksFollowRealIPv6SourcesAndDirectClientsCannotClaimAnother) {
  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(report[0]);
    // The child's only way to report: a gtest failure recorded in its copy of the process would
    // not reach the parent. Empty text means that all went well.
    auto say = [&](const std::string& text) { (void)!::write(report[1], text.data(), text.size()); };
    // A new network namespace needs privileges; without them the child reports SKIP and the parent
    // skips the test. _exit leaves without the exit handlers of the copied test program.
    if (::unshare(CLONE_NEWNET) != 0) {
      say("SKIP");
      ::_exit(0);
    }
    // A new namespace has only its loopback device, and that is down. nodad leaves out the check
    // for duplicate addresses, which would hold back their use.
    const char* setup[] = {
        "ip link set lo up",
        "ip addr add 2001:db8:1:1::1/128 dev lo nodad",
        "ip addr add 2001:db8:1:1::2/128 dev lo nodad",
        "ip addr add 2001:db8:1:2::1/128 dev lo nodad",
        "ip addr add 2001:db8:1:3::1/128 dev lo nodad",
        "ip addr add 2001:db8:2:1::1/128 dev lo nodad",
        "ip addr add 2001:db8:ff::1/128 dev lo nodad",
        "ip addr add 198.51.100.1/32 dev lo",
        "ip addr add 198.51.100.99/32 dev lo",
    };
    for (const char* command : setup) {
      if (std::system(command) != 0) {
        say(std::string("SKIP: ") + command);
        ::_exit(0);
      }
    }
    // The kernel routes new IPv6 addresses on its own time; a UDP connect
    // only looks the route up, so it tells when the relay's address is there.
    auto routed = [](const char* to) {
      int fd = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      sockaddr_in6 a{};
      a.sin6_family = AF_INET6;
      a.sin6_port = htons(9);
      ::inet_pton(AF_INET6, to, &a.sin6_addr);
      bool ok = fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
      if (fd >= 0) ::close(fd);
      return ok;
    };
    for (int i = 0; i < 1000 && !routed("2001:db8:ff::1"); ++i) ::usleep(2000);
    std::string failures;
    auto check = [&](bool ok, const std::string& what) {
      if (!ok) failures += what + "\n";
    };
    {
      NetContext net(2);
      RelayConfig config;
      config.listen = asio::ip::tcp::endpoint(asio::ip::make_address("::"), 0);
      config.publicURL = "https://relay.example";
      config.maxSessionsPerAddress = 1;
      config.maxSessionsPer48 = 2;
      // Behind a proxy, yet these clients come straight: their header is ignored.
      config.behindProxy = true;
      auto relay = RelayServer::create(net, config);
      relay->start();
      uint16_t port = relay->localEndpoint().port();
      auto request = [&](const std::string& from, const std::string& to, const std::string& head,
                         const std::string& body) {
        return parseReply(exchangeFrom(from, to, port, head + "Host: relay.example\r\nContent-Length: " +
                                                          std::to_string(body.size()) + "\r\n\r\n" + body));
      };
      auto open = [&](const std::string& from) {
        return request(from, "2001:db8:ff::1", "POST /api/booth/open HTTP/1.1\r\n", "{}");
      };
      // One code per /64 and two per /48 here: the second address of the first /64 is refused, a
      // second /64 gets the last place of the /48, and the third /64 comes too late.
      auto first = open("2001:db8:1:1::1");
      check(first.status == "200 OK", "first code of a /64: " + first.raw);
      auto again = open("2001:db8:1:1::2");
      check(again.status == "429 Too Many Requests", "second code of the same /64: " + again.raw);
      auto second = open("2001:db8:1:2::1");
      check(second.status == "200 OK", "another /64 of the /48");
      check(open("2001:db8:1:3::1").status == "429 Too Many Requests", "third code of the /48");
      check(open("2001:db8:2:1::1").status == "200 OK", "another /48");

      auto code = json::parse(second.body, nullptr, false);
      std::string id = code.value("id", ""), pin = code.value("pin", ""), token = code.value("token", "");
      auto announce = request("2001:db8:1:2::1", "2001:db8:ff::1",
                              "POST /api/booth/" + id + "/announce HTTP/1.1\r\nX-Forwarded-For: 203.0.113.9\r\n",
                              json{{"token", token}, {"lan", "http://192.168.1.5:53317"},
                                   {"wan", "http://[2001:db8:1:2::1]:53317"}}.dump());
      auto kept = json::parse(announce.body, nullptr, false);
      check(kept.is_object() && kept.value("wan", "") == "http://[2001:db8:1:2::1]:53317",
            "the shop's own IPv6 address is kept: " + announce.raw);
      auto visit = [&](const std::string& from, const std::string& p) {
        return request(from, "2001:db8:ff::1", "GET /b/" + id + "?p=" + p + " HTTP/1.1\r\n", "");
      };
      // Sent from ::1 and then tried from ::2 with the right PIN: both are in one /64, so the lock
      // reaches the second address too.
      for (int i = 0; i < 5; ++i) visit("2001:db8:1:1::1", otherPin(pin));
      check(visit("2001:db8:1:1::2", pin).status == "404 Not Found", "the guesser's /64 is locked");
      check(visit("2001:db8:1:3::1", pin).header("location") == "http://[2001:db8:1:2::1]:53317/b/" + id + "?p=" + pin,
            "a neighbouring /64 is not locked");
      check(visit("198.51.100.99", pin).status == "302 Found", "an IPv4 customer is not locked");

      // IPv4 straight to the relay, claiming another address in the header.
      auto v4 = request("198.51.100.1", "198.51.100.99",
                        "POST /api/booth/open HTTP/1.1\r\nX-Forwarded-For: 203.0.113.9\r\n", "{}");
      auto v4code = json::parse(v4.body, nullptr, false);
      auto v4announce = request("198.51.100.1", "198.51.100.99",
                                "POST /api/booth/" + v4code.value("id", "") +
                                    "/announce HTTP/1.1\r\nX-Forwarded-For: 203.0.113.9\r\n",
                                json{{"token", v4code.value("token", "")}, {"lan", ""},
                                     {"wan", "http://203.0.113.9:53317"}}.dump());
      check(json::parse(v4announce.body, nullptr, false).value("wan", "?") == "",
            "a direct client's header is ignored: " + v4announce.raw);
      relay->stop();
      net.stop();
    }
    say(failures);
    ::_exit(0);
  }
  ::close(report[1]);
  std::string out;
  char buf[4096];
  // Ends when the child is gone, because the parent has closed its own copy of the write end; left
  // open, this read would wait forever. It comes before waitpid, so a long report cannot block the
  // child on a full pipe.
  for (ssize_t n; (n = ::read(report[0], buf, sizeof buf)) > 0;) out.append(buf, size_t(n));
  ::close(report[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // A child that crashed has reported nothing, which would look like success; its exit status
  // rules that out first.
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << " " << out;
  if (out.rfind("SKIP", 0) == 0) GTEST_SKIP() << "needs a network namespace of its own (root): " << out;
  EXPECT_EQ(out, "");
}

TEST(RelayListen, ParsesAddressAndPort) {
  using asio::ip::make_address;
  // An IPv6 address needs its brackets, and a port from 0 to 65535 is required, with 0 leaving the
  // choice to the system. Blanks around the whole are cut. In brackets only an address will do,
  // not a name.
  struct Case {
    std::string text;
    std::optional<asio::ip::tcp::endpoint> expected;
  } cases[] = {
      {"127.0.0.1:8080", asio::ip::tcp::endpoint(make_address("127.0.0.1"), 8080)},
      {" 0.0.0.0:53317 ", asio::ip::tcp::endpoint(make_address("0.0.0.0"), 53317)},
      {"[::1]:9", asio::ip::tcp::endpoint(make_address("::1"), 9)},
      {"[::]:0", asio::ip::tcp::endpoint(make_address("::"), 0)},
      {"127.0.0.1", std::nullopt},
      {":8080", std::nullopt},
      {"::1:8080", std::nullopt},
      {"[::1]8080", std::nullopt},
      {"[::1]:", std::nullopt},
      {"127.0.0.1:65536", std::nullopt},
      {"127.0.0.1:80a", std::nullopt},
      {"127.0.0.1:-1", std::nullopt},
      {"[relay.example]:80", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& k : cases) EXPECT_EQ(parseListenAddress(k.text), k.expected) << k.text;
  auto named = parseListenAddress("localhost:8080");
  ASSERT_TRUE(named);
  EXPECT_TRUE(named->address().is_loopback());
  EXPECT_EQ(named->port(), 8080);
}

TEST(RelayCommand, RefusesIncompleteOrWrongArguments) {
  // All of these are turned down with exit code 2: an option missing, a port missing, a public
  // address without http or https, an unknown option, a proxy switch with an address other than
  // loopback. A relay that started by mistake would run on and not return.
  std::vector<std::vector<std::string>> cases = {
      {},
      {"--listen", "127.0.0.1:0"},
      {"--public-url", "https://relay.example"},
      {"--listen", "127.0.0.1", "--public-url", "https://relay.example"},
      {"--listen", "127.0.0.1:0", "--public-url", "relay.example"},
      {"--listen", "127.0.0.1:0", "--public-url", "ftp://relay.example"},
      {"--listen", "127.0.0.1:0", "--public-url", "https://relay.example", "--verbose"},
      // The proxy's header is believed from loopback only.
      {"--listen", "0.0.0.0:0", "--public-url", "https://relay.example", "--behind-proxy"},
      {"--listen", "[::]:0", "--public-url", "https://relay.example", "--behind-proxy"},
      {"--behind-proxy", "--listen", "192.0.2.2:0", "--public-url", "https://relay.example"},
  };
  for (const auto& args : cases) EXPECT_EQ(runRelay(args), 2) << ::testing::PrintToString(args);
}

// The command itself in a child process: it reports where it listens, serves,
// and ends cleanly on SIGTERM.
TEST(RelayCommand, RunsUntilTerminated) {
  // The child's standard output becomes the pipe. It leaves through _exit, which flushes no
  // stream, so the lines have to be written out by runRelay itself. Both ways to pass a value are
  // used, joined with = and as the next argument.
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::dup2(out[1], STDOUT_FILENO);
    ::close(out[0]);
    ::close(out[1]);
    ::_exit(runRelay({"--listen=127.0.0.1:0", "--public-url", " https://relay.example/ "}));
  }
  ::close(out[1]);
  // Reads one byte at a time, so nothing of the next line is taken with this one. An ended pipe
  // also ends the line.
  auto readLine = [&] {
    std::string line;
    char ch;
    while (::read(out[0], &ch, 1) == 1 && ch != '\n') line += ch;
    return line;
  };
  // Blocks until the child has reported, so the relay listens before the client connects. The port
  // was 0, so the real one is taken from this line; the public address has lost its blanks and
  // slash.
  auto line = readLine();
  std::smatch m;
  bool started = std::regex_match(line, m, std::regex("中转已启动：127\\.0\\.0\\.1:(\\d+)，公开地址 https://relay\\.example"));
  EXPECT_TRUE(started) << line;
  if (started) {
    Client c(uint16_t(std::stoi(m[1])));
    c.send(postRequest("/api/booth/open", "{}"));
    auto r = c.reply();
    EXPECT_EQ(r.status, "200 OK");
    EXPECT_EQ(json::parse(r.body)["url"].get<std::string>().rfind("https://relay.example/b/", 0), 0u) << r.body;
  }
  ::kill(pid, SIGTERM);
  // The signal goes out even if the first line was not as expected, or waitpid would wait for a
  // relay that keeps running.
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(readLine(), "中转已停止");
  ::close(out[0]);
}

}  // namespace
}  // namespace tessora::testing
