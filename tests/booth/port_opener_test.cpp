#include "booth/port_opener.h"

#include <gtest/gtest.h>

#include <initializer_list>

#include "booth/loopback_router.h"

namespace tessora {
namespace {

using testing::CannedAnswer;
using testing::CapturedRequest;
using testing::HttpResponder;
using testing::UdpResponder;

constexpr const char* ipService = "urn:schemas-upnp-org:service:WANIPConnection:1";
constexpr const char* pppService = "urn:schemas-upnp-org:service:WANPPPConnection:1";

// Keeps zero bytes, which a string literal would end at when made into a std::string; values above
// 127, such as 0xff, become the char with the same bits.
std::string bytes(std::initializer_list<int> values) {
  std::string s;
  for (int v : values) s.push_back(char(v));
  return s;
}

// A root description in the shape miniupnpd serves: the WAN services sit in
// a nested device, after services of other types.
std::string description(const std::vector<std::pair<std::string, std::string>>& wanServices) {
  // The leading service has a control URL of its own, /ctl/L3F, so a search that takes the first
  // controlURL in the document, whatever its service, gives a wrong answer.
  std::string xml =
      "<?xml version=\"1.0\"?>\n<root xmlns=\"urn:schemas-upnp-org:device-1-0\"><device>"
      "<deviceType>urn:schemas-upnp-org:device:InternetGatewayDevice:1</deviceType><serviceList><service>"
      "<serviceType>urn:schemas-upnp-org:service:Layer3Forwarding:1</serviceType>"
      "<serviceId>urn:upnp-org:serviceId:L3Forwarding1</serviceId><controlURL>/ctl/L3F</controlURL>"
      "</service></serviceList><deviceList><device><serviceList>";
  // Services keep the order given, which the choice depends on, and their texts go in unescaped,
  // so a case can pass blanks and line breaks around a type.
  for (const auto& [type, control] : wanServices) {
    xml += "<service>\n  <serviceType>" + type + "</serviceType>\n  <serviceId>urn:upnp-org:serviceId:X</serviceId>\n" +
           "  <SCPDURL>/X.xml</SCPDURL>\n  <controlURL>" + control + "</controlURL>\n</service>\n";
  }
  return xml + "</serviceList></device></deviceList></device></root>\n";
}

class FakeRouter;

// Every test starts with the default endpoints and no remembered mapping.
class PortOpenerTest : public ::testing::Test {
 protected:
  void SetUp() override { reset(); }
  void TearDown() override { reset(); }
  void reset() {
    opener.setEndpoints({});
    opener.closeLast();
  }
  // Runs closeLast and waits until `router` took the deletion, so no late
  // request reaches a server of a later test.
  void closeAndWait(FakeRouter& router);
  void pointAt(uint16_t ssdpPort, uint16_t natpmpPort = 9) { opener.setEndpoints({"127.0.0.1", ssdpPort, natpmpPort}); }
  PortOpener opener;
};

TEST(WanAddress, PublicRanges) {
  struct Case {
    const char* text;
    bool isPublic;
  } cases[] = {
      {"8.8.8.8", true},
      {"192.168.1.8", false},
      {"100.64.1.2", false},
      {"100.128.0.1", true},
      {"172.32.0.1", true},
      {"169.254.1.1", false},
      {"203.0.113.2", true},
      {"0.0.0.0", false},
      {"0.255.255.255", false},
      {"1.0.0.0", true},
      {"9.255.255.255", true},
      {"10.0.0.0", false},
      {"10.255.255.255", false},
      {"11.0.0.0", true},
      {"100.63.255.255", true},
      {"100.64.0.0", false},
      {"100.127.255.255", false},
      {"127.0.0.1", false},
      {"127.255.255.255", false},
      {"128.0.0.0", true},
      {"169.253.255.255", true},
      {"169.255.0.0", true},
      {"172.15.255.255", true},
      {"172.16.0.0", false},
      {"172.31.255.255", false},
      {"192.167.255.255", true},
      {"192.168.0.0", false},
      {"192.169.0.0", true},
      {"224.0.0.1", true},
      {"255.255.255.255", true},
      {"", false},
      {"example.com", false},
      {"1.2.3", false},
      {"1.2.3.4.5", false},
      {"256.1.1.1", false},
      {" 8.8.8.8", false},
      {"8.8.8.8 ", false},
      {"::ffff:8.8.8.8", false},
      {"2001:db8::1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(WanAddress::isPublicIPv4(c.text), c.isPublic);
  }
}

// Names match without regard to case and the text keeps its own; blanks and line ends around the
// text are cut, those inside stay. An empty element gives an empty string, which differs from
// nullopt for an element that is absent or not closed.
TEST(PortOpenerXml, ElementText) {
  struct Case {
    const char* xml;
    const char* tag;
    std::optional<std::string> text;
  } cases[] = {
      {"<a>x</a>", "a", "x"},
      {"<s:a> \r\n x y \t\n</s:a>", "a", "x y"},
      {"<U:NewExternalIPAddress>1.2.3.4</u:newexternalipaddress>", "NewExternalIPAddress", "1.2.3.4"},
      {"<CONTROLURL>/Keep/Case</controlurl>", "controlURL", "/Keep/Case"},
      {"<a></a>", "a", ""},
      // The plain name first, then "s:", then "u:".
      {"<u:a>u</u:a><s:a>s</s:a><a>plain</a>", "a", "plain"},
      {"<u:a>u</u:a><s:a>s</s:a>", "a", "s"},
      // An opening tag without its closing one gives way to the next name.
      {"<a>open only <u:a>u</u:a>", "a", "u"},
      // Attributes, other prefixes and longer names are not the element.
      {"<a x=\"1\">v</a>", "a", std::nullopt},
      {"<m:a>v</m:a>", "a", std::nullopt},
      {"<ab>v</ab>", "a", std::nullopt},
      {"</a><a>v", "a", std::nullopt},
      {"", "a", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.xml);
    EXPECT_EQ(PortOpener::xmlTag(c.xml, c.tag), c.text);
  }
}

// The result pairs the completed control URL with the service type, since a SOAP call needs both.
// WANIPConnection in versions 1 and 2 and WANPPPConnection in version 1 count, compared with case,
// and the first of them with a control URL wins.
TEST(PortOpenerDescription, ServiceChoice) {
  const std::string location = "http://192.168.1.1:5000/rootDesc.xml";
  using Found = std::optional<std::pair<std::string, std::string>>;
  struct Case {
    const char* name;
    std::string xml;
    Found found;
  } cases[] = {
      {"document order wins", description({{pppService, "/ctl/PPP"}, {ipService, "/ctl/IP"}}),
       Found({"http://192.168.1.1:5000/ctl/PPP", pppService})},
      {"WANIPConnection:2", description({{"urn:schemas-upnp-org:service:WANIPConnection:2", "/ctl/IP2"}}),
       Found({"http://192.168.1.1:5000/ctl/IP2", "urn:schemas-upnp-org:service:WANIPConnection:2"})},
      {"type trimmed", description({{"\n   " + std::string(ipService) + "  \n", "/ctl/IP"}}),
       Found({"http://192.168.1.1:5000/ctl/IP", ipService})},
      {"other versions and types",
       description({{"urn:schemas-upnp-org:service:WANIPConnection:3", "/a"},
                    {"urn:schemas-upnp-org:service:WANPPPConnection:2", "/b"},
                    {"urn:schemas-upnp-org:service:wanipconnection:1", "/c"}}),
       std::nullopt},
      {"empty control URL skipped", description({{ipService, "  "}, {pppService, "/ctl/PPP"}}),
       Found({"http://192.168.1.1:5000/ctl/PPP", pppService})},
      // The control URL of the next service is not borrowed.
      {"no control URL",
       "<serviceList><service><serviceType>" + std::string(ipService) +
           "</serviceType></service><service><serviceType>urn:schemas-upnp-org:service:Layer3Forwarding:1"
           "</serviceType><controlURL>/ctl/L3F</controlURL></service></serviceList>",
       std::nullopt},
      {"no WAN service", description({}), std::nullopt},
      {"service element with attributes",
       "<serviceList><service xmlns=\"urn:x\"><serviceType>" + std::string(ipService) +
           "</serviceType><controlURL>/c</controlURL></service></serviceList>",
       Found({"http://192.168.1.1:5000/c", ipService})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(PortOpener::controlURLFromDescription(c.xml, location), c.found);
  }
}

// A leading slash replaces the whole path of the location; without one the control URL is taken
// from its directory. So ../ctl at /a/b/root.xml starts in /a/b/, goes up to /a/ and gives /a/ctl.
// A location that is no URL leaves the control URL as it was.
TEST(PortOpenerDescription, AbsoluteControlURL) {
  struct Case {
    const char* control;
    const char* location;
    const char* absolute;
  } cases[] = {
      {"/ctl/IPConn", "http://192.168.1.1:5000/rootDesc.xml", "http://192.168.1.1:5000/ctl/IPConn"},
      {"/ctl/IPConn", "http://192.168.1.1/rootDesc.xml", "http://192.168.1.1/ctl/IPConn"},
      {"/ctl?a=b", "https://10.0.0.1:443/d/root.xml", "https://10.0.0.1:443/ctl?a=b"},
      {"ctl/IPConn", "http://192.168.1.1:5000/desc/root.xml", "http://192.168.1.1:5000/desc/ctl/IPConn"},
      {"../ctl", "http://10.0.0.1:80/a/b/root.xml", "http://10.0.0.1:80/a/ctl"},
      {"HTTP://10.0.0.1:1900/x", "http://192.168.1.1:5000/", "HTTP://10.0.0.1:1900/x"},
      {"http-not-a-scheme", "http://192.168.1.1:5000/", "http-not-a-scheme"},
      {"/ctl", "not a url", "/ctl"},
      {"ctl", "", "ctl"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.control) + " at " + c.location);
    EXPECT_EQ(PortOpener::absoluteControlURL(c.control, c.location), c.absolute);
  }
}

TEST(PortOpenerDescription, FetchedFromTheLocation) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    bool found;
  } cases[] = {
      {"ok", 200, description({{ipService, "/ctl/IPConn"}}), true},
      {"status not checked", 404, description({{ipService, "/ctl/IPConn"}}), true},
      {"not UTF-8", 200, description({{ipService, "/ctl/IPConn"}}) + "\xff", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpResponder http([&](const CapturedRequest&) { return CannedAnswer{c.status, c.body}; });
    auto found = PortOpener::controlURL(http.url("/rootDesc.xml"));
    ASSERT_EQ(http.received().size(), 1u);
    EXPECT_EQ(http.received()[0].method, "GET");
    EXPECT_EQ(http.received()[0].target, "/rootDesc.xml");
    if (c.found) {
      EXPECT_EQ(found, std::make_pair(http.url("/ctl/IPConn"), std::string(ipService)));
    } else {
      EXPECT_EQ(found, std::nullopt);
    }
  }
  // Neither a text without a scheme nor a file address leads to a description, even where such a
  // file exists.
  EXPECT_EQ(PortOpener::controlURL("no scheme here"), std::nullopt);
  EXPECT_EQ(PortOpener::controlURL("file:///etc/hostname"), std::nullopt);
}

TEST_F(PortOpenerTest, SsdpSearchesAsSent) {
  UdpResponder ssdp([](size_t, const std::string&) {
    return std::optional<std::string>(
        "HTTP/1.1 200 OK\r\nST: x\r\nLocation:   http://127.0.0.1:5000/rootDesc.xml \r\n\r\n");
  });
  pointAt(ssdp.port());
  EXPECT_EQ(opener.ssdpLocation("127.0.0.1"), "http://127.0.0.1:5000/rootDesc.xml");
  ASSERT_TRUE(ssdp.waitForCount(3));
  auto got = ssdp.received();
  ASSERT_EQ(got.size(), 3u);
  const char* targets[] = {"urn:schemas-upnp-org:service:WANIPConnection:1",
                           "urn:schemas-upnp-org:service:WANPPPConnection:1",
                           "urn:schemas-upnp-org:device:InternetGatewayDevice:1"};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(got[i].from, "127.0.0.1");
    EXPECT_EQ(got[i].bytes, std::string("M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\n"
                                        "MAN: \"ssdp:discover\"\r\nMX: 1\r\nST: ") +
                                targets[i] + "\r\n\r\n");
  }
}

TEST_F(PortOpenerTest, SsdpAnswers) {
  struct Case {
    std::string answer;
    std::optional<std::string> location;
  } cases[] = {
      {"HTTP/1.1 200 OK\r\nLOCATION: http://127.0.0.1/\r\n\r\n", "http://127.0.0.1/"},
      {"HTTP/1.1 200 OK\nlocation:http://127.0.0.1/x.xml\n", "http://127.0.0.1/x.xml"},
      {"HTTP/1.1 200 OK\rLoCaTiOn: http://127.0.0.1/\rST: y", "http://127.0.0.1/"},
      {"HTTP/1.1 200 OK\r\nLOCATION: http://127.0.0.1:5000/d.xml\r\n", "http://127.0.0.1:5000/d.xml"},
      {"HTTP/1.1 200 OK\r\nLOCATION: http://127.0.0.1/1\r\nLOCATION: http://127.0.0.1/2\r\n", "http://127.0.0.1/1"},
      // A description somewhere else than the answering router is not taken.
      {"HTTP/1.1 200 OK\r\nLOCATION: http://192.0.2.9/desc.xml\r\n\r\n", std::nullopt},
      {"HTTP/1.1 200 OK\xe2\x80\xa8LOCATION: http://127.0.0.1/\xe2\x80\xa8", "http://127.0.0.1/"},
      {"LOCATION: http://127.0.0.1/", "http://127.0.0.1/"},
      {"HTTP/1.1 200 OK\r\nX-LOCATION: http://x/\r\n\r\n", std::nullopt},
      {"HTTP/1.1 200 OK\r\nLOCATION : http://x/\r\n\r\n", std::nullopt},
      {"HTTP/1.1 200 OK\r\n LOCATION: http://x/\r\n\r\n", std::nullopt},
      {"HTTP/1.1 200 OK\r\nST: x\r\n\r\n", std::nullopt},
      {"HTTP/1.1 200 OK\r\nLOCATION: http://\xff/\r\n\r\n", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    UdpResponder ssdp([&](size_t i, const std::string&) {
      // The first search of each attempt is answered.
      return i % 3 == 0 ? std::optional<std::string>(c.answer) : std::nullopt;
    });
    pointAt(ssdp.port());
    EXPECT_EQ(opener.ssdpLocation("127.0.0.1"), c.location);
  }
}

TEST_F(PortOpenerTest, SsdpWithoutAnswer) {
  UdpResponder ssdp([](size_t, const std::string&) { return std::nullopt; });
  pointAt(ssdp.port());
  EXPECT_EQ(opener.ssdpLocation("127.0.0.1"), std::nullopt);
  ASSERT_TRUE(ssdp.waitForCount(3));
  EXPECT_EQ(opener.ssdpLocation("not an address"), std::nullopt);
  // An address of no interface here cannot be bound.
  EXPECT_EQ(opener.ssdpLocation("192.0.2.1"), std::nullopt);
  EXPECT_EQ(ssdp.received().size(), 3u);
}

// The arguments appear in the order given, and an empty value still gets its pair of tags. The
// envelope is compared byte for byte, down to its line breaks and the missing one at its end.
TEST(PortOpenerSoap, RequestAsSent) {
  HttpResponder http([](const CapturedRequest&) { return CannedAnswer{200, "<answer/>"}; });
  auto answer = PortOpener::soap(http.url("/ctl/IPConn"), ipService, "AddPortMapping",
                                 {{"NewRemoteHost", ""}, {"NewExternalPort", "8080"}, {"NewProtocol", "TCP"}});
  EXPECT_EQ(answer, "<answer/>");
  ASSERT_EQ(http.received().size(), 1u);
  auto r = http.received()[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.target, "/ctl/IPConn");
  EXPECT_EQ(r.headers["content-type"], "text/xml; charset=\"utf-8\"");
  EXPECT_EQ(r.headers["soapaction"], "\"urn:schemas-upnp-org:service:WANIPConnection:1#AddPortMapping\"");
  // An Expect header would ask the server to agree before the body is sent; the request has to
  // carry its body without that step.
  EXPECT_EQ(r.headers.count("expect"), 0u);
  EXPECT_EQ(r.body,
            "<?xml version=\"1.0\"?>\n"
            "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
            "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\">\n"
            "<s:Body><u:AddPortMapping xmlns:u=\"urn:schemas-upnp-org:service:WANIPConnection:1\">"
            "<NewRemoteHost></NewRemoteHost><NewExternalPort>8080</NewExternalPort><NewProtocol>TCP</NewProtocol>"
            "</u:AddPortMapping></s:Body>\n"
            "</s:Envelope>");
}

// Exactly the statuses from 200 to 299 give the body, even an empty one, which is not the same as
// no answer. A body that is not UTF-8 counts as no answer despite its 200.
TEST(PortOpenerSoap, AnswerStatus) {
  struct Case {
    int status;
    std::string body;
    std::optional<std::string> answer;
  } cases[] = {
      {200, "ok", "ok"},
      {204, "", ""},
      {299, "edge", "edge"},
      {199, "x", std::nullopt},
      {300, "x", std::nullopt},
      {500, "<s:Fault/>", std::nullopt},
      {200, "bad \xff", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    HttpResponder http([&](const CapturedRequest&) { return CannedAnswer{c.status, c.body}; });
    EXPECT_EQ(PortOpener::soap(http.url("/ctl"), ipService, "GetExternalIPAddress", {}), c.answer);
  }
  EXPECT_EQ(PortOpener::soap("not a url", ipService, "GetExternalIPAddress", {}), std::nullopt);
  // Takes a port that was just in use and gives it up at the end of the block, so the call below
  // finds no responder there.
  uint16_t closedPort;
  {
    HttpResponder gone([](const CapturedRequest&) { return CannedAnswer{}; });
    closedPort = gone.port();
  }
  EXPECT_EQ(PortOpener::soap("http://127.0.0.1:" + std::to_string(closedPort) + "/ctl", ipService,
                             "GetExternalIPAddress", {}),
            std::nullopt);
}

// SSDP, description and SOAP of one router on loopback.
class FakeRouter {
 public:
  struct Config {
    int externalStatus = 200;
    std::optional<std::string> externalAddress = "203.0.113.2";
    int addStatus = 200;
    std::string service = ipService;
    // When false the description is still served, but with a service type that is none of those
    // looked for, so discovery works and the choice finds nothing.
    bool wanService = true;
  };
  explicit FakeRouter(Config config) : config_(std::move(config)) {}

  UdpResponder& ssdpServer() { return ssdp_; }
  HttpResponder& httpServer() { return http_; }
  std::vector<CapturedRequest> soapCalls(const std::string& action) {
    std::vector<CapturedRequest> calls;
    for (auto& r : http_.received()) {
      if (r.headers["soapaction"] == "\"" + config_.service + "#" + action + "\"") calls.push_back(r);
    }
    return calls;
  }

 private:
  CannedAnswer answer(const CapturedRequest& r) {
    if (r.method == "GET" && r.target == "/rootDesc.xml") {
      return {200, description({{config_.wanService ? config_.service : "urn:x:other:1", "/ctl/IPConn"}})};
    }
    // The request is const, so a missing header is asked for with count; the bracket form would
    // insert it and does not compile here.
    auto action = r.headers.count("soapaction") ? r.headers.at("soapaction") : "";
    if (action.ends_with("#GetExternalIPAddress\"")) {
      std::string element = config_.externalAddress
                                ? "<NewExternalIPAddress>" + *config_.externalAddress + "</NewExternalIPAddress>"
                                : "";
      return {config_.externalStatus, "<s:Envelope><s:Body><u:GetExternalIPAddressResponse>" + element +
                                          "</u:GetExternalIPAddressResponse></s:Body></s:Envelope>"};
    }
    if (action.ends_with("#AddPortMapping\"")) return {config_.addStatus, "<ok/>"};
    if (action.ends_with("#DeletePortMapping\"")) return {200, "<ok/>"};
    return {404, "unknown"};
  }

  // The order of these three matters: the answers read config_, and ssdp_ asks http_ for its URL,
  // so each is built before its users and destroyed after them. Both servers hold `this`, so a
  // router must stay where it was made.
  Config config_;
  HttpResponder http_{[this](const CapturedRequest& r) { return answer(r); }};
  UdpResponder ssdp_{[this](size_t i, const std::string&) {
    // The first search of each attempt is answered.
    return i % 3 == 0 ? std::optional<std::string>(
                            "HTTP/1.1 200 OK\r\nST: x\r\nLOCATION: " + http_.url("/rootDesc.xml") + "\r\n\r\n")
                      : std::nullopt;
  }};
};

void PortOpenerTest::closeAndWait(FakeRouter& router) {
  size_t before = router.httpServer().received().size();
  opener.closeLast();
  ASSERT_TRUE(router.httpServer().waitForCount(before + 1));
  EXPECT_TRUE(router.httpServer().received().back().headers["soapaction"].ends_with("#DeletePortMapping\""));
}

// Expected arguments in the exact order sent. The external and internal port are the same, and the
// lease lasts 7200 seconds.
std::string mappingArguments(const std::string& client, int port) {
  std::string p = std::to_string(port);
  return "<NewRemoteHost></NewRemoteHost><NewExternalPort>" + p + "</NewExternalPort><NewProtocol>TCP</NewProtocol>" +
         "<NewInternalPort>" + p + "</NewInternalPort><NewInternalClient>" + client +
         "</NewInternalClient><NewEnabled>1</NewEnabled><NewPortMappingDescription>tessora-booth"
         "</NewPortMappingDescription><NewLeaseDuration>7200</NewLeaseDuration>";
}

TEST_F(PortOpenerTest, UpnpOutcomes) {
  struct Case {
    const char* name;
    FakeRouter::Config config;
    std::optional<std::string> base;
  } cases[] = {
      {"public", {}, "http://203.0.113.2:8080"},
      {"PPP service", {.service = pppService}, "http://203.0.113.2:8080"},
      {"external address fails", {.externalStatus = 500}, std::nullopt},
      {"external address missing", {.externalAddress = std::nullopt}, std::nullopt},
      {"private external address", {.externalAddress = "10.9.9.2"}, std::nullopt},
      {"mapping refused", {.addStatus = 500}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeRouter router(c.config);
    pointAt(router.ssdpServer().port());
    EXPECT_EQ(opener.upnpMap("127.0.0.1", 8080), c.base);
    // The mapping is asked for even when the external address is unusable.
    auto added = router.soapCalls("AddPortMapping");
    ASSERT_EQ(added.size(), 1u);
    EXPECT_NE(added[0].body.find(mappingArguments("127.0.0.1", 8080)), std::string::npos) << added[0].body;
    EXPECT_EQ(router.soapCalls("GetExternalIPAddress").size(), 1u);
    auto order = router.httpServer().received();
    ASSERT_EQ(order.size(), 3u);
    EXPECT_EQ(order[0].method, "GET");
    EXPECT_TRUE(order[1].headers["soapaction"].ends_with("#GetExternalIPAddress\""));

    auto last = opener.lastMapping();
    EXPECT_EQ(last.has_value(), c.base.has_value());
    if (last) {
      EXPECT_EQ(last->control, router.httpServer().url("/ctl/IPConn"));
      EXPECT_EQ(last->service, c.config.service);
      EXPECT_EQ(last->port, 8080);
      closeAndWait(router);
    }
  }
}

TEST_F(PortOpenerTest, UpnpWithoutUsableDescription) {
  FakeRouter router({.wanService = false});
  pointAt(router.ssdpServer().port());
  EXPECT_EQ(opener.upnpMap("127.0.0.1", 8080), std::nullopt);
  EXPECT_EQ(router.httpServer().received().size(), 1u);  // the description only
}

TEST_F(PortOpenerTest, CloseLastDeletesTheRememberedMapping) {
  FakeRouter router({});
  pointAt(router.ssdpServer().port());
  ASSERT_EQ(opener.upnpMap("127.0.0.1", 8081), "http://203.0.113.2:8081");
  ASSERT_TRUE(opener.lastMapping());
  opener.closeLast();
  EXPECT_FALSE(opener.lastMapping());
  ASSERT_TRUE(router.httpServer().waitForCount(4));
  auto deleted = router.soapCalls("DeletePortMapping");
  ASSERT_EQ(deleted.size(), 1u);
  EXPECT_EQ(deleted[0].target, "/ctl/IPConn");
  EXPECT_NE(deleted[0].body.find("<u:DeletePortMapping xmlns:u=\"" + std::string(ipService) +
                                 "\"><NewRemoteHost></NewRemoteHost><NewExternalPort>8081</NewExternalPort>"
                                 "<NewProtocol>TCP</NewProtocol></u:DeletePortMapping>"),
            std::string::npos)
      << deleted[0].body;
}

// Each opener closes only what it opened: another one's close deletes nothing.
TEST_F(PortOpenerTest, MappingBelongsToTheOpenerThatMadeIt) {
  FakeRouter router({});
  pointAt(router.ssdpServer().port());
  ASSERT_TRUE(opener.upnpMap("127.0.0.1", 8081));
  PortOpener other;
  EXPECT_FALSE(other.lastMapping());
  other.closeLast();
  EXPECT_TRUE(opener.lastMapping());
  EXPECT_TRUE(router.soapCalls("DeletePortMapping").empty());
  closeAndWait(router);
  EXPECT_EQ(router.soapCalls("DeletePortMapping").size(), 1u);
}

TEST_F(PortOpenerTest, LaterMappingReplacesTheRememberedOne) {
  FakeRouter first({});
  pointAt(first.ssdpServer().port());
  ASSERT_TRUE(opener.upnpMap("127.0.0.1", 8081));
  FakeRouter second({.service = pppService});
  pointAt(second.ssdpServer().port());
  ASSERT_TRUE(opener.upnpMap("127.0.0.1", 8082));
  EXPECT_TRUE(first.soapCalls("DeletePortMapping").empty());
  auto last = opener.lastMapping();
  ASSERT_TRUE(last);
  EXPECT_EQ(last->control, second.httpServer().url("/ctl/IPConn"));
  EXPECT_EQ(last->service, pppService);
  EXPECT_EQ(last->port, 8082);
  closeAndWait(second);
}

// NAT-PMP answers: version 0, opcode 128 plus that of the request, two bytes of result code, four
// of the gateway's clock. This one ends in the external address 203.0.113.2.
const std::string goodAddress = bytes({0, 128, 0, 0, 0, 0, 0, 9, 203, 0, 113, 2});
// Opcode 130 answers the TCP mapping request 2. After the clock come the internal and external
// port, 0x1f90 = 8080 each, and the lifetime 0x1c20 = 7200 seconds.
const std::string goodMapping = bytes({0, 130, 0, 0, 0, 0, 0, 9, 0x1f, 0x90, 0x1f, 0x90, 0, 0, 0x1c, 0x20});

TEST_F(PortOpenerTest, NatpmpOutcomes) {
  struct Case {
    const char* name;
    std::optional<std::string> address;
    std::optional<std::string> mapping;
    std::optional<std::string> base;
    size_t requests;
  } cases[] = {
      {"ok", goodAddress, goodMapping, "http://203.0.113.2:8080", 2},
      {"result byte 2 of the mapping not examined", goodAddress,
       bytes({0, 130, 1, 0, 0, 0, 0, 9, 0x1f, 0x90, 0x1f, 0x90, 0, 0, 0x1c, 0x20}), "http://203.0.113.2:8080", 2},
      {"mapping answer of 12 bytes", goodAddress, goodMapping.substr(0, 12), "http://203.0.113.2:8080", 2},
      {"address answer short", goodAddress.substr(0, 11), goodMapping, std::nullopt, 1},
      {"address result code", bytes({0, 128, 0, 3, 0, 0, 0, 9, 203, 0, 113, 2}), goodMapping, std::nullopt, 1},
      {"address version", bytes({1, 128, 0, 0, 0, 0, 0, 9, 203, 0, 113, 2}), goodMapping, std::nullopt, 1},
      {"mapping answer short", goodAddress, goodMapping.substr(0, 11), std::nullopt, 2},
      {"mapping result code", goodAddress, bytes({0, 130, 0, 2, 0, 0, 0, 9, 0x1f, 0x90, 0x1f, 0x90, 0, 0, 0x1c, 0x20}),
       std::nullopt, 2},
      {"private external address", bytes({0, 128, 0, 0, 0, 0, 0, 9, 10, 9, 9, 2}), goodMapping, std::nullopt, 2},
      {"no mapping answer", goodAddress, std::nullopt, std::nullopt, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UdpResponder gateway([&](size_t i, const std::string&) { return i == 0 ? c.address : c.mapping; });
    pointAt(9, gateway.port());
    // The gateway guess of 127.0.0.77 is 127.0.0.1, where the responder listens.
    EXPECT_EQ(opener.natpmpMap("127.0.0.77", 8080), c.base);
    auto got = gateway.received();
    ASSERT_EQ(got.size(), c.requests);
    EXPECT_EQ(got[0].bytes, bytes({0, 0}));
    if (c.requests > 1) {
      EXPECT_EQ(got[1].bytes, bytes({0, 2, 0, 0, 0x1f, 0x90, 0x1f, 0x90, 0, 0, 0x1c, 0x20}));
    }
  }
  EXPECT_FALSE(opener.lastMapping());
  EXPECT_EQ(opener.natpmpMap("fe80::1", 8080), std::nullopt);
}

TEST_F(PortOpenerTest, OpenSkipsLoopbackAndEmptyAddresses) {
  FakeRouter router({});
  pointAt(router.ssdpServer().port());
  EXPECT_EQ(opener.openHTTP(8080, {"127.0.0.1", "", "127.0.0.2"}), "http://203.0.113.2:8080");
  for (const auto& d : router.ssdpServer().received()) EXPECT_EQ(d.from, "127.0.0.2");
  auto added = router.soapCalls("AddPortMapping");
  ASSERT_EQ(added.size(), 1u);
  EXPECT_NE(added[0].body.find(mappingArguments("127.0.0.2", 8080)), std::string::npos);
  closeAndWait(router);
}

TEST_F(PortOpenerTest, OpenFallsBackToNatpmpAndThenTheNextAddress) {
  // The router answers SSDP but offers no WAN service; the first address's
  // NAT-PMP gateway answers nothing usable, the second one's does.
  FakeRouter router({.wanService = false});
  UdpResponder gateway([](size_t i, const std::string&) {
    return std::optional<std::string>(i == 0 ? bytes({0, 128, 0, 3}) : i == 1 ? goodAddress : goodMapping);
  });
  pointAt(router.ssdpServer().port(), gateway.port());
  EXPECT_EQ(opener.openHTTP(8080, {"127.0.0.2", "127.0.0.3"}), "http://203.0.113.2:8080");
  EXPECT_EQ(router.httpServer().received().size(), 2u);  // one description per address
  EXPECT_EQ(gateway.received().size(), 3u);
  EXPECT_FALSE(opener.lastMapping());
}

TEST_F(PortOpenerTest, OpenWithNothingToTry) {
  EXPECT_EQ(opener.openHTTP(8080, {}), std::nullopt);
  EXPECT_EQ(opener.openHTTP(8080, {"127.0.0.1", ""}), std::nullopt);
}

}  // namespace
}  // namespace tessora
