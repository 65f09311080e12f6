// The scenarios of the services around the transfers: discovery, the web
// channel, what is kept on disk, and the store code.
#include <exception>

#include "booth/booth_hub.h"
#include "booth/http_client.h"
#include "booth/port_opener.h"
#include "core/discovery_packet.h"
#include "discovery/discovery_service.h"
#include "persist/history_store.h"
#include "persist/settings_store.h"
#include "selftest/self_test_run.h"
#include "web/phone_page.h"
#include "core/language.h"

namespace tessora::selftest {

using namespace std::chrono_literals;

void Run::refreshAndCopy() {
  onMain([this] {
    auto& list = env_.discovery->list();
    // This run's own port on loopback, for this run only: the check asks
    // nobody else, and the user's list of typed addresses stays as it was.
    list.addManual("127.0.0.55", P, false);
    // The device list's part of a refresh: expiry and favourites.
    list.prune();
    list.mergeFavorites();
    auto& ips = env_.discovery->localIPs();
    std::string url = "http://" + (ips.empty() ? std::string("127.0.0.1") : ips.front()) + ":" + std::to_string(P - 1);
    auto& clipboard = platform_.platform().clipboard;
    clipboard.clear();
    clipboard.setText(url);
    bool kept = false;
    for (auto& p : env_.discovery->peers()) kept = kept || p.host == "127.0.0.55";
    if (!kept) fail(N_("刷新后手动设备丢失"));
    if (clipboard.text() != url) fail(N_("复制网址失败"));
  });
}

void Run::discoveryRoles() {
  std::string udpId = "win-udp-" + makeUUID();
  std::string tcpId = "win-tcp-" + makeUUID();
  auto packet = DiscoveryPacket(1, udpId, verbatim("Windows测试机"), 41789, 41788, "Windows").encode();
  if (!packet) fail(N_("发现包生成失败"));
  sendDatagram(*packet, uint16_t(P + 1));

  Hello hello{tcpId, verbatim("Windows握手机"), 0, 0, "Windows", "1.0.0", std::nullopt};
  auto handshake = spawnOnNet(helloExchange(P, hello, 2000ms, 2));
  try {
    waitUntil(3, [this, udpId, tcpId] {
      bool udp = false, tcp = false;
      for (auto& p : env_.discovery->peers()) {
        udp = udp || p.id == udpId;
        tcp = tcp || p.id == tcpId;
      }
      return udp && tcp;
    });
  } catch (...) {
    // The handshake's own failure says more than the wait's.
    if (handshake.wait_for(0s) == std::future_status::ready) handshake.get();
    throw;
  }
  handshake.get();
}

void Run::receiveFolder() {
  std::error_code ec;
  if (!fs::is_directory(env_.recv, ec)) fail(N_("接收文件夹不存在"));
}

void Run::webChannel() {
  auto answer = httpGet(uint16_t(P - 1), "/api/info");
  if (answer.empty()) fail(N_("网页通道没有结果"));
  auto statusLine = answer.substr(0, answer.find("\r\n"));
  if (statusLine.find(" 200") == std::string::npos) fail(wireText("网页信息接口失败：{0}", firstCharacters(answer, 80)));
  if (answer.find(kDeviceName) == std::string::npos) fail(wireText("网页信息没有电脑名：{0}", firstCharacters(answer, 120)));

  print(N_("  网页页面"));
  auto page = phonePage();
  struct Need {
    const char* text;
    const char* failure;
  };
  for (auto n : {Need{verbatim("选择文件"), N_("手机网页页面不完整")}, Need{verbatim("选择文件夹"), N_("手机网页没有选文件夹")},
                 Need{"new Blob", N_("网页上传没有按实际字节发送")}, Need{verbatim("保存到手机"), N_("手机网页不能接收电脑文件")},
                 Need{verbatim("另一部手机"), N_("手机网页不能两部手机互传")}, Need{"/file/", N_("手机网页没有图片直链")},
                 Need{verbatim("保存到相册"), N_("手机网页没有长按保存提示")}, Need{"?save=1", N_("手机网页不能保存普通文件")},
                 Need{"showPlayer", N_("手机网页不能收视频音频")}})
    if (page.find(n.text) == std::string_view::npos) fail(n.failure);
}

void Run::settingsKept() {
  auto folder = env_.root / ("tessora-settings-" + makeUUID());
  fs::create_directories(folder);
  onMain([folder] {
    auto domain = SettingsDomain::open(SettingsDomain::selfTestName);
    domain->clear();
    domain->setString("receiveFolder", folder.string());
    {
      SettingsStore first(domain);
      first.setDeviceName(kPersistName);
      first.setReceiveFolder(folder);
      first.setAutoAccept(true);
      first.setMaxConnections(6);
      first.setPort(41999);
      first.setReceiveMode(ReceiveMode::fav);
      first.setDiscoverMode(DiscoverMode::favorites);
      first.setAutoCopyText(false);
    }
    // Read back from the file, not from the copy this process holds.
    SettingsStore second(std::make_shared<SettingsDomain>(domain->name(), domain->file()));
    if (second.deviceName() != kPersistName) fail(N_("设置名称没记住"));
    if (second.receiveFolder() != folder) fail(N_("接收文件夹没记住"));
    if (second.port() != 41999) fail(N_("端口没记住"));
    if (second.maxConnections() != 6) fail(N_("并行路数没记住"));
    if (second.receiveMode() != ReceiveMode::fav) fail(N_("接收方式没记住"));
    if (second.discoverMode() != DiscoverMode::favorites) fail(N_("发现范围没记住"));
    if (second.autoCopyText()) fail(N_("剪贴板开关没记住"));
    if (second.shouldAutoAccept(CallerIdentity{"stranger", std::nullopt, true}) == AutoDecision::accept) fail(N_("没收藏的人不该自动收"));
    if (second.autoAccept()) fail(N_("只自动收收藏的人时不该还是全部自动收下"));
  });
  std::error_code ec;
  fs::remove_all(folder, ec);
}

void Run::historyKept() {
  auto folder = env_.root / ("tessora-history-" + makeUUID());
  auto file = folder / "history.json";
  onMain([file] {
    double now = double(std::chrono::duration_cast<std::chrono::seconds>(Clock::now().time_since_epoch()).count());
    {
      HistoryStore writer(file);
      writer.add({makeUUID(), verbatim("收到的单据.pdf"), verbatim("对面"), verbatim("/tmp/收到的单据.pdf"), "", now - 5, "recv"});
      writer.add({makeUUID(), verbatim("发给对面"), verbatim("对面"), "", "", now, "send"});
      writer.save();
    }
    HistoryStore reader(file);
    auto& items = reader.items();
    if (items.size() != 2) fail(N_("收发记录条数不对"));
    bool sent = false;
    for (auto& i : items) sent = sent || (i.kind == "send" && i.title == verbatim("发给对面"));
    if (!sent) fail(N_("发送记录没记上"));
    if (items[0].title != verbatim("发给对面") || items[1].kind != "recv") fail(N_("收发记录没按新到旧保存"));
    reader.clear();
    if (!HistoryStore(file).items().empty()) fail(N_("清空收发记录失败"));
  });
  std::error_code ec;
  fs::remove_all(folder, ec);
}

void Run::meetCodeAndModes() {
  if (MeetCode::of(verbatim("设备甲"), verbatim("设备乙")) != MeetCode::of(verbatim("设备乙"), verbatim("设备甲"))) fail(N_("见面码两边不一样"));
  onMain([this] {
    auto domain = SettingsDomain::open(SettingsDomain::selfTestName);
    domain->clear();
    domain->setString("receiveFolder", env_.recv.string());
    SettingsStore settings(domain);
    DiscoveryConfig config;
    config.lookAround = false;
    config.listen = false;
    auto discovery = DiscoveryService::create(loop_, *net_, settings, [](tcp::socket) {}, config);
    auto& list = discovery->list();
    settings.setDiscoverMode(DiscoverMode::off);
    if (list.allowsPeer("stranger", PeerDevice::Source::heard)) fail(N_("关闭发现后不该出现陌生人"));
    if (!list.allowsPeer("manual-1", PeerDevice::Source::manual)) fail(N_("关闭发现后仍应能手填 IP"));
    settings.setDiscoverMode(DiscoverMode::favorites);
    settings.setFavorites({FavoritePeer{"fav-1", verbatim("收藏的电脑"), "10.0.0.8", 41789}});
    if (!list.allowsPeer("fav-1", PeerDevice::Source::heard)) fail(N_("仅收藏时应能看见收藏的人"));
    if (list.allowsPeer("stranger", PeerDevice::Source::heard)) fail(N_("仅收藏时不该看见陌生人"));
  });
}

void Run::storeCode() {
  const std::string base = "http://127.0.0.1:" + std::to_string(P - 1);
  const std::string name = verbatim("店单.pdf");
  auto session = onMain([this, base] { return env_.hub->open(verbatim("店里电脑"), base); });
  std::string url = base + "/b/" + session.id + "/upload?name=" + percentEncode(name) + "&p=" + session.pin;
  auto close = [this, session] { onMain([this, session] { env_.hub->close(session.id, session.token); }); };
  if (session.id.empty() || !HttpClient::isValidURL(url)) {
    close();
    fail(N_("门店码网址不对"));
  }
  auto answer = HttpClient::post(url, "application/octet-stream", "booth-ok", 60s);
  close();
  if (!answer.transportOk || answer.status != 200 || answer.body.find("\"ok\":true") == std::string::npos)
    fail(N_("门店码上传失败"));
  waitForFiles(6, {name});
  if (WanAddress::isPublicIPv4("192.168.1.8") || WanAddress::isPublicIPv4("100.64.1.2")) fail(N_("内网地址不该当外网"));
  if (!WanAddress::isPublicIPv4("8.8.8.8")) fail(N_("外网地址判断不对"));
}

}  // namespace tessora::selftest
