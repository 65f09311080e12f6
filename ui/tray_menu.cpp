#include "ui/tray_menu.h"

#include "app/view_logic.h"
#include "core/language.h"

namespace tessora {

std::vector<TrayItem> trayMenu(const std::vector<PeerDevice>* peers) {
  using K = TrayItem::Kind;
  using C = TrayItem::Command;
  std::vector<TrayItem> menu{{K::action, C::open, tr("打开Tessora"), {}},
                             {K::action, C::help, tr("用法说明"), {}},
                             {K::separator, C::none, {}, {}}};
  size_t offered = 0;
  if (peers)
    for (auto& p : *peers) {
      if (offered == trayPeerLimit) break;
      if (!p.online || p.id == PeerDevice::phoneWebId) continue;
      menu.push_back({K::action, C::send, tr("发给 {0}", displayName(p.name)), p.id});
      ++offered;
    }
  if (offered == 0) menu.push_back({K::disabled, C::none, tr("附近还没有在线设备"), {}});
  menu.push_back({K::separator, C::none, {}, {}});
  menu.push_back({K::action, C::quit, tr("退出Tessora"), {}});
  return menu;
}

}  // namespace tessora
