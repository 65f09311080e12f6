// Resumable uploads (tus 1.0.0) of phones and store customers over real
// loopback sockets and a real receive folder, with the uploads' clock in the
// test's hand.
#include "web/resumable_upload.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <future>
#include <random>

#include "booth/booth_hub.h"
#include "persist/settings_store.h"
#include "raw_client.h"
#include "temp_home.h"
#include "web/gateway_threads.h"
#include "web/http_answer.h"
#include "web/http_gateway.h"
#include "test_bytes.h"

namespace tessora::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string base64(std::string_view in) {
  static const char* a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (unsigned char c : in) {
    acc = (acc << 8) | c;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out += a[(acc >> bits) & 0x3F];
    }
  }
  if (bits > 0) out += a[(acc << (6 - bits)) & 0x3F];
  while (out.size() % 4) out += '=';
  return out;
}

// Who sends: an invited phone or a customer, each a browser with its upload key.
struct Browser {
  std::string key = tus::newUploaderKey();
  bool customer = false;
  const char* from = nullptr;  // a loopback address of its own
};

class ResumableTest : public ::testing::Test, public GatewayThreads {
 protected:
  void SetUp() override { make({}); }

  void make(ResumableLimits limits, std::optional<uint64_t> disk = std::nullopt) {
    if (gateway) gateway.reset();
    settings = std::make_unique<SettingsStore>(SettingsDomain::open("tus", home.config()),
                                               CredentialStore::fileStore("tus", home.config()),
                                               std::make_unique<LaunchAtLogin>(home.root() / "autostart"));
    settings->setDeviceName("书房电脑");
    settings->setReceiveFolder(folder);
    GatewayConfig gc;
    gc.listenPort = 0;
    // Long enough that a piece held open by a test is never cut meanwhile.
    gc.firstIdle = 10s;
    gc.idle = 10s;
    gc.closeDelay = 50ms;
    gc.tempFolder = home.root() / "tmp";
    fs::create_directories(gc.tempFolder);
    auto free = disk.value_or(uint64_t(64) << 30);
    gc.freeSpace = [free](const fs::path&) { return std::optional<uint64_t>(free); };
    gc.uploadClock = [this] { return std::chrono::steady_clock::now() + std::chrono::minutes(minutes.load()); };
    gc.uploadLimits = limits;
    BoothConfig bc;
    bc.tempFolder = home.root() / "tmp";
    hub = std::make_shared<BoothHub>(bc);
    hub->setCodeByteLimit(codeLimit);
    auto hooks = BoothHub::gatewayHooks(hub);
    hooks.onFileSaved = [this](const fs::path& p) { note("saved " + p.string()); };
    hooks.onBoothSaved = [this](const fs::path& p) { note("booth " + p.string()); };
    gateway = HTTPGateway::create(loop, net, *settings, gc, std::move(hooks));
    gateway->start();
    ASSERT_TRUE(gateway->isListening());
    port = gateway->listeningPort();
    auto invite = send("GET /?k=" + gateway->phoneLinkKey() + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    auto set = invite.header("Set-Cookie");
    phoneCookie = set.substr(0, set.find(';'));
    ASSERT_FALSE(phoneCookie.empty());
    code = hub->open("复印店", "http://127.0.0.1:" + std::to_string(port));
  }
  void TearDown() override {
    gateway.reset();
    stopThreads();
  }

  void note(const std::string& e) {
    std::lock_guard<std::mutex> g(mutex);
    events.push_back(e);
  }
  // Callbacks are posted before the answer goes out: one more hop flushes them.
  std::vector<std::string> eventsNow() {
    std::promise<void> done;
    loop.post([&] { done.set_value(); });
    done.get_future().wait();
    std::lock_guard<std::mutex> g(mutex);
    return events;
  }

  HttpAnswer send(const std::string& raw, const char* from = nullptr) {
    RawClient c(port, from);
    c.send(raw);
    return parseAnswer(c.readAll());
  }
  // The head of a request from `b` to `target` (an upload's path, or "" for the creation address).
  std::string head(const Browser& b, const std::string& method, const std::string& target,
                   const std::string& headers = "") {
    std::string path = target;
    if (b.customer) {
      if (path.empty()) path = "/b/" + code.id + "/tus?p=" + code.pin;
    } else if (path.empty()) {
      path = "/tus";
    }
    std::string cookie = "Cookie: " + std::string(tus::cookieName) + "=" + b.key;
    if (!b.customer) cookie += "; " + phoneCookie;
    return method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nTus-Resumable: 1.0.0\r\n" + cookie + "\r\n" +
           headers;
  }
  HttpAnswer create(const Browser& b, uint64_t length, const std::string& metadata) {
    return send(head(b, "POST", "", "Upload-Length: " + std::to_string(length) + "\r\nUpload-Metadata: " +
                                        metadata + "\r\nContent-Length: 0\r\n\r\n"),
                b.from);
  }
  // The new upload's address, or empty.
  std::string start(const Browser& b, uint64_t length, const std::string& name) {
    auto r = create(b, length, "filename " + base64(name) + ",from " + base64("p1"));
    EXPECT_EQ(r.status, "201 Created") << r.body;
    return r.header("Location");
  }
  HttpAnswer patch(const Browser& b, const std::string& at, uint64_t offset, std::string_view bytes) {
    return send(head(b, "PATCH", at,
                     "Content-Type: application/offset+octet-stream\r\nUpload-Offset: " + std::to_string(offset) +
                         "\r\nContent-Length: " + std::to_string(bytes.size()) + "\r\n\r\n") +
                    std::string(bytes),
                b.from);
  }
  HttpAnswer ask(const Browser& b, const std::string& method, const std::string& at) {
    return send(head(b, method, at, "\r\n"), b.from);
  }
  // Files in the receive folder, working files included.
  std::vector<std::string> folderFiles() {
    std::vector<std::string> out;
    std::error_code ec;
    for (auto& e : fs::recursive_directory_iterator(folder, ec))
      if (e.is_regular_file()) out.push_back(fs::relative(e.path(), folder).string());
    std::sort(out.begin(), out.end());
    return out;
  }
  std::vector<fs::path> workingFiles() {
    std::vector<fs::path> out;
    std::error_code ec;
    for (auto& e : fs::directory_iterator(folder, ec))
      if (UploadFile::isWorkingName(e.path().filename().string())) out.push_back(e.path());
    return out;
  }
  uint64_t offsetOf(const Browser& b, const std::string& at) {
    auto r = ask(b, "HEAD", at);
    EXPECT_EQ(r.status, "200 OK") << r.body;
    return std::stoull(r.header("Upload-Offset").empty() ? "0" : r.header("Upload-Offset"));
  }

  int64_t codeLimit = int64_t(1) << 30;
  TempHome home;
  fs::path folder = home.root() / "收件";
  std::atomic<int> minutes{0};
  std::unique_ptr<SettingsStore> settings;
  std::shared_ptr<BoothHub> hub;
  std::shared_ptr<HTTPGateway> gateway;
  StoreSession code;
  uint16_t port = 0;
  std::string phoneCookie;
  std::mutex mutex;
  std::vector<std::string> events;
  Browser phone, otherPhone, customer{tus::newUploaderKey(), true, "127.0.0.5"},
      otherCustomer{tus::newUploaderKey(), true, "127.0.0.6"};
};

TEST_F(ResumableTest, TheProtocolIsAnswered) {
  auto options = ask(phone, "OPTIONS", "/tus");
  EXPECT_EQ(options.status, "204 No Content");
  EXPECT_EQ(options.header("Tus-Version"), "1.0.0");
  EXPECT_EQ(options.header("Tus-Extension"), "creation,expiration,termination");
  EXPECT_EQ(options.header("Tus-Max-Size"), std::to_string(uint64_t(1) << 40));
  EXPECT_EQ(ask(customer, "OPTIONS", "/b/" + code.id + "/tus").header("Tus-Version"), "1.0.0");

  auto at = start(phone, 10, "a.txt");
  ASSERT_EQ(at.rfind("/tus/", 0), 0u);
  // 128 bits of id, in hex.
  EXPECT_EQ(at.size(), 5u + 32u);
  auto h = ask(phone, "HEAD", at);
  EXPECT_EQ(h.status, "200 OK");
  EXPECT_EQ(h.header("Upload-Offset"), "0");
  EXPECT_EQ(h.header("Upload-Length"), "10");
  EXPECT_EQ(h.header("Tus-Resumable"), "1.0.0");
  EXPECT_NE(h.header("Cache-Control").find("no-store"), std::string::npos);
  EXPECT_NE(h.header("Upload-Expires").find(" GMT"), std::string::npos);

  struct Case {
    std::string what, request, status;
  };
  std::string cookies = "Cookie: " + std::string(tus::cookieName) + "=" + phone.key + "; " + phoneCookie + "\r\n";
  std::vector<Case> cases = {
      {"no Tus-Resumable", "POST /tus HTTP/1.1\r\nHost: 127.0.0.1\r\n" + cookies + "Upload-Length: 5\r\n\r\n",
       "412 Precondition Failed"},
      {"another version", "POST /tus HTTP/1.1\r\nHost: 127.0.0.1\r\nTus-Resumable: 0.2.2\r\n" + cookies +
                              "Upload-Length: 5\r\n\r\n",
       "412 Precondition Failed"},
      {"no length", head(phone, "POST", "", "\r\n"), "400 Bad Request"},
      {"a length to come later", head(phone, "POST", "", "Upload-Defer-Length: 1\r\n\r\n"), "400 Bad Request"},
      {"a signed length", head(phone, "POST", "", "Upload-Length: -5\r\n\r\n"), "400 Bad Request"},
      {"metadata not base64", head(phone, "POST", "", "Upload-Length: 5\r\nUpload-Metadata: filename a*b\r\n\r\n"),
       "400 Bad Request"},
      {"past the largest size", head(phone, "POST", "", "Upload-Length: 1099511627777\r\n\r\n"),
       "413 Payload Too Large"},
      {"not invited", "POST /tus HTTP/1.1\r\nHost: 127.0.0.1\r\nTus-Resumable: 1.0.0\r\nUpload-Length: 5\r\n\r\n",
       "403 Forbidden"},
      {"another site's page", head(phone, "POST", "", "Sec-Fetch-Site: cross-site\r\nUpload-Length: 5\r\n\r\n"),
       "403 Forbidden"},
      {"a piece of another type", head(phone, "PATCH", at, "Upload-Offset: 0\r\nContent-Length: 1\r\n\r\nx"),
       "415 Unsupported Media Type"},
      {"a piece without its offset",
       head(phone, "PATCH", at, "Content-Type: application/offset+octet-stream\r\nContent-Length: 1\r\n\r\nx"),
       "400 Bad Request"},
      {"a piece without a length",
       head(phone, "PATCH", at, "Content-Type: application/offset+octet-stream\r\nUpload-Offset: 0\r\n\r\n"),
       "411 Length Required"},
      {"a piece past the end",
       head(phone, "PATCH", at,
            "Content-Type: application/offset+octet-stream\r\nUpload-Offset: 0\r\nContent-Length: 11\r\n\r\n"
            "12345678901"),
       "400 Bad Request"},
      {"an unknown upload", head(phone, "HEAD", "/tus/00000000000000000000000000000000", "\r\n"), "404 Not Found"},
      {"a piece at the creation address", head(phone, "PATCH", "/tus", "\r\n"), "404 Not Found"},
  };
  for (auto& c : cases) EXPECT_EQ(send(c.request).status, c.status) << c.what;
  // None of them moved the upload.
  EXPECT_EQ(offsetOf(phone, at), 0u);
  EXPECT_TRUE(eventsNow().empty());
}

TEST_F(ResumableTest, PiecesBecomeOneFileOnlyWithTheLastByte) {
  auto bytes = randomBytes(3 * 100000 + 7, 1);
  auto at = start(phone, bytes.size(), "视频.mp4");
  ASSERT_FALSE(at.empty());
  uint64_t offset = 0;
  for (size_t piece : {100000u, 100000u, 100007u}) {
    // Nothing under a name a user would trust before the last byte.
    ASSERT_EQ(folderFiles().size(), 1u);
    ASSERT_EQ(workingFiles().size(), 1u);
    EXPECT_EQ(fs::file_size(workingFiles()[0]), offset);
    EXPECT_TRUE(eventsNow().empty());
    auto r = patch(phone, at, offset, std::string_view(bytes).substr(offset, piece));
    ASSERT_EQ(r.status, "204 No Content") << r.body;
    offset += piece;
    EXPECT_EQ(r.header("Upload-Offset"), std::to_string(offset));
  }
  EXPECT_EQ(folderFiles(), std::vector<std::string>{"视频.mp4"});
  EXPECT_EQ(readFile(folder / "视频.mp4"), bytes);
  EXPECT_EQ(eventsNow(), std::vector<std::string>{"saved " + (folder / "视频.mp4").string()});
  // Offered to the other phones, not back to the one that sent it.
  auto [others, texts] = gateway->outbox().snapshot("p2");
  ASSERT_EQ(others.size(), 1u);
  EXPECT_EQ(others[0].name, "视频.mp4");
  EXPECT_TRUE(gateway->outbox().snapshot("p1").first.empty());

  // A client whose last answer was lost asks again: it is told the upload is done, and a repeat changes nothing.
  EXPECT_EQ(offsetOf(phone, at), bytes.size());
  EXPECT_EQ(ask(phone, "HEAD", at).header("X-Other-Phones"), "0");
  EXPECT_EQ(patch(phone, at, offset - 7, std::string_view(bytes).substr(offset - 7)).status, "409 Conflict");
  EXPECT_EQ(ask(phone, "DELETE", at).status, "204 No Content");
  EXPECT_EQ(folderFiles(), std::vector<std::string>{"视频.mp4"});
  EXPECT_EQ(readFile(folder / "视频.mp4"), bytes);
  EXPECT_EQ(eventsNow().size(), 1u);
}

TEST_F(ResumableTest, AChunkedPieceCountsAndAMalformedOneLeavesNothing) {
  auto at = start(phone, 10, "c.txt");
  auto chunked = [&](uint64_t offset, const std::string& body) {
    return send(head(phone, "PATCH", at,
                     "Content-Type: application/offset+octet-stream\r\nUpload-Offset: " + std::to_string(offset) +
                         "\r\nTransfer-Encoding: chunked\r\n\r\n") +
                body);
  };
  EXPECT_EQ(chunked(0, "3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n").header("Upload-Offset"), "5");
  // Sizes and data disagree: what it passed is not kept.
  auto bad = chunked(5, "2\r\nfgXY3\r\nhij\r\n0\r\n\r\n");
  EXPECT_EQ(bad.status, "400 Bad Request");
  EXPECT_EQ(offsetOf(phone, at), 5u);
  EXPECT_EQ(chunked(5, "5\r\nfghij\r\n0\r\n\r\n").status, "204 No Content");
  EXPECT_EQ(readFile(folder / "c.txt"), "abcdefghij");
}

TEST_F(ResumableTest, AnEmptyFileIsWholeAtOnce) {
  auto r = create(phone, 0, "filename " + base64("空.txt"));
  EXPECT_EQ(r.status, "201 Created");
  EXPECT_EQ(r.header("Upload-Offset"), "0");
  EXPECT_EQ(folderFiles(), std::vector<std::string>{"空.txt"});
  EXPECT_EQ(eventsNow().size(), 1u);
  EXPECT_EQ(offsetOf(phone, r.header("Location")), 0u);
}

TEST_F(ResumableTest, ACutPieceKeepsWhatArrivedAndTheRestCompletes) {
  auto bytes = randomBytes(400000, 2);
  struct Case {
    std::string what;
    bool reset;
  };
  for (auto c : {Case{"clean end mid-piece", false}, Case{"reset mid-piece", true}}) {
    SCOPED_TRACE(c.what);
    auto name = std::string(c.reset ? "reset" : "clean") + ".bin";
    auto at = start(phone, bytes.size(), name);
    {
      RawClient client(port);
      client.send(head(phone, "PATCH", at,
                       "Content-Type: application/offset+octet-stream\r\nUpload-Offset: 0\r\nContent-Length: " +
                           std::to_string(bytes.size()) + "\r\n\r\n"));
      client.send(std::string_view(bytes).substr(0, 150000));
      if (c.reset) {
        client.abort();
      } else {
        client.endWrites();
        // Stopped short: the answer says how far it got.
        auto r = parseAnswer(client.readAll());
        EXPECT_EQ(r.status, "204 No Content");
        EXPECT_EQ(r.header("Upload-Offset"), "150000");
      }
    }
    // The old connection may still be read out: a piece meanwhile is told
    // to wait. An empty piece asks until the upload is free again.
    uint64_t offset = 0;
    HttpAnswer free;
    for (int attempt = 0; attempt < 400; ++attempt) {
      offset = offsetOf(phone, at);
      free = patch(phone, at, offset, "");
      if (free.status != "409 Conflict") break;
    }
    ASSERT_EQ(free.status, "204 No Content");
    ASSERT_LE(offset, 150000u);
    // The offset told is what is on disk.
    ASSERT_EQ(workingFiles().size(), 1u);
    EXPECT_EQ(fs::file_size(workingFiles()[0]), offset);
    auto done = patch(phone, at, offset, std::string_view(bytes).substr(offset));
    EXPECT_EQ(done.status, "204 No Content");
    EXPECT_EQ(readFile(folder / name), bytes);
  }
  EXPECT_EQ(eventsNow().size(), 2u);
  EXPECT_TRUE(workingFiles().empty());
}

TEST_F(ResumableTest, APieceElsewhereOrBesideAnotherIsRefusedAndTheFileStaysWhole) {
  auto bytes = randomBytes(300000, 3);
  auto at = start(phone, bytes.size(), "x.bin");
  ASSERT_EQ(patch(phone, at, 0, std::string_view(bytes).substr(0, 100000)).status, "204 No Content");
  // Bytes already there again, a gap, and a piece past them.
  for (uint64_t wrong : {0u, 50000u, 100001u, 200000u}) {
    auto r = patch(phone, at, wrong, std::string_view(bytes).substr(wrong, 1000));
    EXPECT_EQ(r.status, "409 Conflict") << wrong;
    EXPECT_EQ(r.header("Upload-Offset"), "100000");
  }
  // Two at once: the first holds the upload until it is done.
  RawClient first(port);
  first.send(head(phone, "PATCH", at,
                  "Content-Type: application/offset+octet-stream\r\nUpload-Offset: 100000\r\nContent-Length: 200000\r\n\r\n"));
  first.send(std::string_view(bytes).substr(100000, 50000));
  // The first is taken once its bytes show on disk.
  for (int i = 0; i < 2000 && offsetOf(phone, at) < 150000; ++i) {
  }
  ASSERT_EQ(offsetOf(phone, at), 150000u);
  auto second = patch(phone, at, 150000, std::string_view(bytes).substr(150000));
  EXPECT_EQ(second.status, "409 Conflict");
  EXPECT_EQ(offsetOf(phone, at), 150000u);
  first.send(std::string_view(bytes).substr(150000));
  auto r = parseAnswer(first.readAll());
  EXPECT_EQ(r.status, "204 No Content");
  EXPECT_EQ(readFile(folder / "x.bin"), bytes);
  EXPECT_EQ(eventsNow().size(), 1u);
}

TEST_F(ResumableTest, AnUploadIsOnlyItsOwnersAndDeletingItLeavesNothing) {
  auto at = start(phone, 10, "mine.txt");
  ASSERT_EQ(patch(phone, at, 0, "12345").status, "204 No Content");
  Browser noKey{""};
  auto id = at.substr(5);
  struct Case {
    std::string what;
    Browser who;
    std::string target;
  };
  std::vector<Case> cases = {
      {"another phone", otherPhone, at},
      {"a phone without its key", noKey, at},
      {"a customer with the phone's key", Browser{phone.key, true}, "/b/" + code.id + "/tus/" + id + "?p=" + code.pin},
  };
  for (auto& c : cases) {
    for (auto method : {"HEAD", "DELETE"}) EXPECT_EQ(ask(c.who, method, c.target).status, "404 Not Found") << c.what;
    EXPECT_EQ(patch(c.who, c.target, 5, "67890").status, "404 Not Found") << c.what;
  }
  EXPECT_EQ(offsetOf(phone, at), 5u);
  EXPECT_EQ(ask(phone, "DELETE", at).status, "204 No Content");
  EXPECT_EQ(ask(phone, "HEAD", at).status, "404 Not Found");
  EXPECT_TRUE(folderFiles().empty());
  EXPECT_TRUE(eventsNow().empty());
}

TEST_F(ResumableTest, TheFirstUploadGivesABrowserItsKey) {
  // A client that never loaded the page: its key comes with its first upload.
  auto r = send("POST /tus HTTP/1.1\r\nHost: 127.0.0.1\r\nTus-Resumable: 1.0.0\r\nCookie: " + phoneCookie +
                "\r\nUpload-Length: 3\r\n\r\n");
  ASSERT_EQ(r.status, "201 Created");
  auto set = r.header("Set-Cookie");
  ASSERT_EQ(set.rfind(std::string(tus::cookieName) + "=", 0), 0u);
  EXPECT_NE(set.find("HttpOnly"), std::string::npos);
  Browser b{set.substr(tus::cookieName.size() + 1, set.find(';') - tus::cookieName.size() - 1)};
  EXPECT_EQ(patch(b, r.header("Location"), 0, "abc").status, "204 No Content");
  EXPECT_EQ(folderFiles(), std::vector<std::string>{"未命名文件"});
  // The pages give it before any upload; a browser that has one keeps it.
  auto page = send("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: " + phoneCookie + "\r\n\r\n");
  EXPECT_EQ(page.header("Set-Cookie").rfind(std::string(tus::cookieName) + "=", 0), 0u);
  auto again = send("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: " + phoneCookie + "; tessora_up=" + b.key + "\r\n\r\n");
  EXPECT_EQ(again.header("Set-Cookie"), "");
  auto store = send("GET /b/" + code.id + " HTTP/1.1\r\n\r\n");
  EXPECT_EQ(store.header("Set-Cookie").rfind(std::string(tus::cookieName) + "=", 0), 0u);
}

TEST_F(ResumableTest, NamesAreCleanedAsForAWholeUpload) {
  // Each name through both doors: the same file, in the same place.
  for (std::string name : {"../../etc/passwd", "/abs/x.txt", "相册/2024/a.jpg", ".hidden", "a\x01b.txt",
                           "x.tessoraupload", "..", "a/../../b.txt"}) {
    SCOPED_TRACE(name);
    fs::remove_all(folder);
    std::string encoded;
    for (unsigned char ch : name) {
      char buf[4];
      std::snprintf(buf, sizeof buf, "%%%02X", ch);
      encoded += buf;
    }
    auto whole = send("POST /upload?name=" + encoded + " HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: " + phoneCookie +
                      "\r\nContent-Length: 2\r\n\r\nok");
    ASSERT_EQ(whole.status, "200 OK");
    auto expected = folderFiles();
    ASSERT_EQ(expected.size(), 1u);
    fs::remove_all(folder);
    auto r = create(phone, 2, "relativePath " + base64(name) + ",filename " + base64("ignored.txt"));
    ASSERT_EQ(r.status, "201 Created");
    ASSERT_EQ(patch(phone, r.header("Location"), 0, "ok").status, "204 No Content");
    EXPECT_EQ(folderFiles(), expected);
  }
}

TEST_F(ResumableTest, RefusingEverythingRefusesNewUploadsAndPieces) {
  auto at = start(phone, 6, "later.txt");
  ASSERT_EQ(patch(phone, at, 0, "abc").status, "204 No Content");
  std::promise<void> set;
  loop.post([&] {
    settings->setReceiveMode(ReceiveMode::off);
    // After the gateway took the change in.
    loop.post([&] { set.set_value(); });
  });
  set.get_future().wait();
  EXPECT_EQ(create(phone, 3, "filename " + base64("no.txt")).body, "电脑设置了全部拒收");
  auto refused = patch(phone, at, 3, "def");
  EXPECT_EQ(refused.status + " " + refused.body, "403 Forbidden 电脑设置了全部拒收");
  EXPECT_EQ(offsetOf(phone, at), 3u);
  std::promise<void> back;
  loop.post([&] {
    settings->setReceiveMode(ReceiveMode::ask);
    loop.post([&] { back.set_value(); });
  });
  back.get_future().wait();
  EXPECT_EQ(patch(phone, at, 3, "def").status, "204 No Content");
  EXPECT_EQ(readFile(folder / "later.txt"), "abcdef");
}

TEST_F(ResumableTest, ABrowsersNinthUploadTakesThePlaceOfItsOldestIdleOne) {
  std::vector<std::string> mine;
  for (int i = 0; i < 8; ++i) {
    mine.push_back(start(phone, 10, "f" + std::to_string(i)));
    ASSERT_EQ(patch(phone, mine.back(), 0, "12").status, "204 No Content");
  }
  EXPECT_EQ(workingFiles().size(), 8u);
  // The first is touched again: the second is now the oldest.
  ASSERT_EQ(patch(phone, mine[0], 2, "34").status, "204 No Content");
  auto ninth = start(phone, 10, "f8");
  EXPECT_EQ(ask(phone, "HEAD", mine[1]).status, "404 Not Found");
  EXPECT_EQ(offsetOf(phone, mine[0]), 4u);
  EXPECT_EQ(workingFiles().size(), 8u);
  // Another browser has places of its own.
  EXPECT_FALSE(start(otherPhone, 10, "g").empty());
}

TEST_F(ResumableTest, FullTablesRefuseNewUploadsOrTakeFromWhoeverHoldsTheMost) {
  ResumableLimits limits;
  limits.phones = 3;
  limits.perCode = 5;
  limits.perAddress = 3;
  make(limits);
  Browser a, b, c;
  auto first = start(a, 1, "1");
  EXPECT_FALSE(first.empty());
  EXPECT_FALSE(start(b, 1, "2").empty());
  EXPECT_FALSE(start(c, 1, "3").empty());
  // All three from this one address: a fourth browser there gets no place.
  auto full = create(Browser{}, 1, "");
  EXPECT_EQ(full.status + " " + full.body, "429 Too Many Requests 同时在传的文件太多了，请稍后再试");
  // A finished upload leaves its place.
  ASSERT_EQ(patch(a, first, 0, "1").status, "204 No Content");
  EXPECT_FALSE(start(Browser{}, 1, "4").empty());

  // Customers count apart from phones; one address holds three.
  auto customerAt = [](const char* address) { return Browser{tus::newUploaderKey(), true, address}; };
  std::vector<Browser> five{customerAt("127.0.0.5"), customerAt("127.0.0.5"), customerAt("127.0.0.5")};
  std::vector<std::string> fives;
  for (auto& b : five) fives.push_back(start(b, 1, "c"));
  EXPECT_EQ(create(customerAt("127.0.0.5"), 1, "").status, "429 Too Many Requests");
  auto d1 = customerAt("127.0.0.6"), d2 = customerAt("127.0.0.6");
  auto atD1 = start(d1, 1, "d1"), atD2 = start(d2, 1, "d2");
  // The code is full: a newcomer takes a place of the address that holds the most.
  EXPECT_FALSE(start(customerAt("127.0.0.7"), 1, "e1").empty());
  size_t left = 0;
  for (size_t i = 0; i < five.size(); ++i) left += ask(five[i], "HEAD", fives[i]).status == "200 OK";
  EXPECT_EQ(left, 2u);
  EXPECT_EQ(ask(d1, "HEAD", atD1).status, "200 OK");
  EXPECT_EQ(ask(d2, "HEAD", atD2).status, "200 OK");
  // Nobody holds more than one more than it would: no place is taken.
  EXPECT_EQ(create(customerAt("127.0.0.7"), 1, "").status, "429 Too Many Requests");
}

TEST_F(ResumableTest, AnUntouchedUploadGoesAfterHalfAnHour) {
  auto idle = start(phone, 10, "idle.bin");
  auto busy = start(phone, 10, "busy.bin");
  ASSERT_EQ(patch(phone, idle, 0, "12345").status, "204 No Content");
  minutes = 20;
  ASSERT_EQ(patch(phone, busy, 0, "12345").status, "204 No Content");
  minutes = 29;
  EXPECT_EQ(offsetOf(phone, idle), 5u);
  EXPECT_EQ(workingFiles().size(), 2u);
  minutes = 31;
  // Looking does not count as touching.
  EXPECT_EQ(ask(phone, "HEAD", idle).status, "404 Not Found");
  EXPECT_EQ(workingFiles().size(), 1u);
  EXPECT_EQ(patch(phone, busy, 5, "67890").status, "204 No Content");
  EXPECT_EQ(readFile(folder / "busy.bin"), "1234567890");
  EXPECT_EQ(folderFiles(), std::vector<std::string>{"busy.bin"});
}

TEST_F(ResumableTest, AStartLeavesLiveUploadsAndRemovesLeftovers) {
  auto at = start(phone, 10, "live.bin");
  ASSERT_EQ(patch(phone, at, 0, "12345").status, "204 No Content");
  // What a killed process left: a working file nobody holds.
  auto leftover = folder / ".0123456789abc.tessoraupload";
  std::ofstream(leftover) << "half";
  gateway->start();
  port = gateway->listeningPort();
  EXPECT_FALSE(fs::exists(leftover));
  EXPECT_EQ(workingFiles().size(), 1u);
  EXPECT_EQ(patch(phone, at, 5, "67890").status, "204 No Content");
  EXPECT_EQ(readFile(folder / "live.bin"), "1234567890");
}

TEST_F(ResumableTest, ACustomerUploadsWithThePinAndItIsAStoreDelivery) {
  auto at = start(customer, 6, "合同.pdf");
  // The address it goes on with carries the PIN as it was sent.
  EXPECT_EQ(at.rfind("/b/" + code.id + "/tus/", 0), 0u);
  EXPECT_EQ(at.substr(at.size() - code.pin.size() - 3), "?p=" + code.pin);
  std::string wrong = code.pin == "1234" ? "4321" : "1234";
  auto noPin = at.substr(0, at.find('?'));
  EXPECT_EQ(patch(customer, noPin + "?p=" + wrong, 0, "abc").body, "口令不对，请看店里屏幕上的四位数字再输一次");
  EXPECT_EQ(ask(customer, "HEAD", noPin).body, "请输入店里屏幕上的四位口令");
  ASSERT_EQ(patch(customer, at, 0, "abc").status, "204 No Content");
  EXPECT_EQ(hub->bytes(code.id)->underWay, 3u);
  // Another customer of the same code has no part in it; nor has a phone.
  EXPECT_EQ(ask(otherCustomer, "HEAD", at).status, "404 Not Found");
  EXPECT_EQ(ask(Browser{customer.key}, "HEAD", "/tus/" + noPin.substr(noPin.rfind('/') + 1)).status,
            "404 Not Found");
  ASSERT_EQ(patch(customer, at, 3, "def").status, "204 No Content");
  EXPECT_EQ(readFile(folder / "合同.pdf"), "abcdef");
  EXPECT_EQ(eventsNow(), std::vector<std::string>{"booth " + (folder / "合同.pdf").string()});
  EXPECT_EQ(hub->bytes(code.id), (CodeBytes{6, 0}));
  ASSERT_EQ(hub->session(code.id)->files.size(), 1u);
  EXPECT_TRUE(gateway->outbox().snapshot("").first.empty());
}

TEST_F(ResumableTest, TheCodesByteLimitAndTheDiskBoundUploads) {
  codeLimit = 1000;
  // One MiB above the free space every upload leaves alone.
  make({}, uint64_t(SettingsStore::defaultUploadFreeReserve) + (uint64_t(1) << 20));
  auto tooBig = create(customer, 1001, "");
  EXPECT_EQ(tooBig.status + " " + tooBig.body, "413 Payload Too Large 这个码能收的文件已经够多了，请让店员换一个码");
  auto a = start(customer, 600, "a");
  auto b = start(otherCustomer, 600, "b");
  // The declared length is checked, never held: both fit alone.
  ASSERT_EQ(patch(customer, a, 0, randomBytes(600, 4)).status, "204 No Content");
  auto over = patch(otherCustomer, b, 0, randomBytes(600, 5));
  EXPECT_EQ(over.status, "413 Payload Too Large");
  EXPECT_EQ(offsetOf(otherCustomer, b), 0u);
  // The disk: a phone's upload larger than the free space is refused at once.
  auto disk = create(phone, (uint64_t(1) << 20) + 1, "");
  EXPECT_EQ(disk.status + " " + disk.body, "507 Insufficient Storage 电脑的空间不够了");
}

TEST_F(ResumableTest, AClosedCodeEndsItsUploads) {
  auto at = start(customer, 10, "half.pdf");
  ASSERT_EQ(patch(customer, at, 0, "12345").status, "204 No Content");
  ASSERT_EQ(workingFiles().size(), 1u);
  hub->close(code.id, code.token);
  EXPECT_TRUE(workingFiles().empty());
  EXPECT_EQ(ask(customer, "HEAD", at).body, "这个码已经作废");
  EXPECT_TRUE(folderFiles().empty());
  // A phone's upload is no code's.
  auto mine = start(phone, 2, "p");
  hub->close(code.id, code.token);
  EXPECT_EQ(offsetOf(phone, mine), 0u);
}


// The bytes of a malformed chunked piece are taken off the disk; they must
// not stay counted against the code's limit, or the customer's own correct
// retry of the same bytes is refused as "code full".
TEST_F(ResumableTest, AMalformedPieceGivesBackTheCodesBytes) {
  codeLimit = 100;
  make({});
  auto at = start(customer, 100, "m.bin");
  auto data = std::string(100, 'm');
  auto bad = send(head(customer, "PATCH", at,
                       "Content-Type: application/offset+octet-stream\r\nUpload-Offset: 0\r\n"
                       "Transfer-Encoding: chunked\r\n\r\n") +
                      "64\r\n" + data + "XY0\r\n\r\n",
                  customer.from);
  EXPECT_EQ(bad.status, "400 Bad Request");
  EXPECT_EQ(offsetOf(customer, at), 0u);
  EXPECT_EQ(hub->bytes(code.id)->underWay, 0u);
  auto good = patch(customer, at, 0, data);
  EXPECT_EQ(good.status + " " + good.body, "204 No Content ");
  EXPECT_EQ(readFile(folder / "m.bin"), data);
}

}  // namespace
}  // namespace tessora::testing
