// The button and dialog scenario: a fresh application state, no network.
#include <exception>
#include <optional>

#include "app/app_state.h"
#include "booth/store_wifi.h"
#include "discovery/discovery_service.h"
#include "persist/settings_store.h"
#include "selftest/self_test_run.h"
#include "web/qr_code.h"
#include "core/language.h"

namespace tessora::selftest {

void Run::buttonsAndDialogs() {
  auto folder = env_.root / "ui";
  onMain([this, folder] {
    // Its settings, history, queue and scratch files are the run's own.
    auto domain = SettingsDomain::open(std::string(SettingsDomain::selfTestName) + "-ui", folder);
    domain->clear();
    domain->setString("receiveFolder", (folder / "recv").string());
    auto config = runConfig(domain, folder);
    config.discovery.listen = false;
    // The phone claims it would broadcast stay inside this process.
    config.discovery.sendHook = [](const std::string&, const Bytes&) {};
    auto app = AppState::create(loop_, *net_, platform_.platform(), std::move(config));
    app->followEngine();
    auto& a = *app;

    struct Button {
      AppDialog dialog;
      const char* label;
    };
    for (auto b : {Button{AppDialog::settings, N_("设置")}, Button{AppDialog::manual, "IP"},
                   Button{AppDialog::phone, N_("手机")}, Button{AppDialog::store, N_("门店码")},
                   Button{AppDialog::help, N_("帮助")}, Button{AppDialog::textComposer, N_("发文字")}}) {
      a.openDialog(b.dialog);
      if (a.dialog() != b.dialog) fail(wireText("「{0}」按钮没有打开窗口", b.label));
      a.setDialog(std::nullopt);
      if (a.dialog()) fail(wireText("「{0}」窗口关不掉", b.label));
    }

    a.commands().post(AppCommands::openSettings);
    if (a.dialog() != AppDialog::settings) fail(N_("菜单「设置」打不开"));

    a.setDialog(AppDialog::help);
    a.setPage(MainPage::help);
    if (a.page() != MainPage::help) fail(N_("帮助页打不开"));

    auto hasHost = [&a](const std::string& host) {
      for (auto& p : a.discovery().peers())
        if (p.host == host) return true;
      return false;
    };
    auto before = a.discovery().peers().size();
    a.setManualHost("");
    a.addManual();
    if (a.discovery().peers().size() != before) fail(N_("空 IP 不该被添加"));
    a.setManualHost("10.0.0.9");
    a.setManualPort("41789");
    a.setDialog(AppDialog::manual);
    a.setPage(MainPage::addIP);
    a.addManual();
    if (!hasHost("10.0.0.9")) fail(N_("手动添加 IP 失败"));
    if (a.dialog()) fail(N_("添加 IP 后窗口没关掉"));

    auto producesQr = [](const std::string& text, bool asText) {
      try {
        return (asText ? makeTextQr(text) : makeQr(text)).size > 0;
      } catch (const std::exception&) {
        return false;
      }
    };
    if (!producesQr("http://127.0.0.1:41788", false)) fail(N_("二维码生成失败"));

    auto wifi = StoreWifi::payload(verbatim("店;网"), "pass:word");
    if (!wifi || wifi->rfind("WIFI:S:", 0) != 0 || wifi->find(verbatim("店\\;网")) == std::string::npos ||
        wifi->find("pass\\:word") == std::string::npos)
      fail(N_("连网码内容不对"));
    if (!producesQr(*wifi, true)) fail(N_("连网码生成失败"));
    if (StoreWifi::payload("  ", "pass:word")) fail(N_("空名称不该出连网码"));

    // A favourite is listed while away, offline, and online once heard.
    a.settings().setFavorites({FavoritePeer{"fav-1", verbatim("收藏的电脑"), "10.0.0.7", 41789}});
    a.discovery().list().mergeFavorites();
    auto favourite = [&a]() -> std::optional<PeerDevice> {
      for (auto& p : a.discovery().peers())
        if (p.id == "fav-1") return p;
      return std::nullopt;
    };
    auto away = favourite();
    if (!away || away->online || away->isOnline(Clock::now())) fail(N_("没出现的收藏不该显示在线"));
    PeerDevice heard = *away;
    heard.lastSeen = Clock::now();
    heard.via = verbatim("UDP 广播");
    a.discovery().list().upsert(heard);
    auto back = favourite();
    if (!back || !back->online) fail(N_("刚出现的收藏该显示在线"));

    auto phoneListed = [&a] {
      for (auto& p : a.discovery().peers())
        if (p.id == PeerDevice::phoneWebId) return true;
      return false;
    };
    auto phoneSelected = [&a] {
      return a.selectedPeer() && a.selectedPeer()->id == PeerDevice::phoneWebId;
    };
    const std::string phone = "192.168.1.9";
    a.touchPhone(phone);
    if (phoneListed()) fail(N_("轮询发件箱不该冒出手机网页"));
    a.openDialog(AppDialog::phone);
    if (a.page() != MainPage::phone) fail(N_("手机来传页打不开"));
    a.notePhoneOnline(phone);
    if (a.page() != MainPage::chat) fail(N_("手机扫码后没有打开聊天窗口"));
    if (!phoneSelected()) fail(N_("没有选中手机网页"));
    a.dropPhone(phone);
    if (phoneListed()) fail(N_("扫了别的电脑后这台还占着手机"));
    if (phoneSelected()) fail(N_("扫了别的电脑后聊天窗口没关掉"));
    a.openDialog(AppDialog::phone);
    a.notePhoneOnline(phone);
    if (a.page() != MainPage::chat) fail(N_("再次扫码没有打开聊天窗口"));
    a.setDialog(AppDialog::settings);
    a.setPage(MainPage::settings);
    a.notePhoneOnline(phone);
    if (a.page() != MainPage::settings) fail(N_("设置页不该被手机连通抢走"));
    a.closeDialog();
  });
}

}  // namespace tessora::selftest
