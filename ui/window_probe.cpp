#include "ui/window_probe.h"

#include "app/view_logic.h"
#include "core/language.h"

#include <QCoreApplication>
#include <QMouseEvent>
#include <QQuickItem>

#include <cstdlib>
#include <cstring>

namespace tessora {

namespace {

// Depth first, a parent before its children. A hidden item ends the search of its whole branch, so
// a namesake on a hidden page is passed over.
QQuickItem* findVisible(QQuickItem* root, const QString& name) {
  if (!root || !root->isVisible()) return nullptr;
  if (root->objectName() == name) return root;
  for (auto* child : root->childItems())
    if (auto* found = findVisible(child, name)) return found;
  return nullptr;
}

bool press(QQuickWindow* window, const QString& name) {
  auto* item = findVisible(window->contentItem(), name);
  if (!item || !item->isEnabled()) return false;
  // The events go to the window at the item's centre, not to the item itself, so whatever lies on
  // top there receives them. True means that the click was sent, not that something handled it.
  QPointF local = item->mapToScene(QPointF(item->width() / 2, item->height() / 2));
  QPointF global = window->mapToGlobal(local);
  QMouseEvent down(QEvent::MouseButtonPress, local, local, global, Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
  QCoreApplication::sendEvent(window, &down);
  // The button that caused the event is still the left one, but none is held any more.
  QMouseEvent up(QEvent::MouseButtonRelease, local, local, global, Qt::LeftButton, Qt::NoButton, Qt::NoModifier);
  QCoreApplication::sendEvent(window, &up);
  return true;
}

}  // namespace

bool windowProbeEnabled() {
  // Read once, at start-up (runWindow asks first): a later setenv in this
  // process cannot turn the probe on. Another process of the same user can
  // change this one's environment only through ptrace, which already gives
  // it everything the probe does.
  static const bool enabled = [] {
    // Only the exact value 1 turns it on; unset, empty or "true" leaves it off.
    const char* v = std::getenv("TESSORA_TEST_WINDOW_PROBE");
    return v && std::strcmp(v, "1") == 0;
  }();
  return enabled;
}

void answerWindowProbe(MainWindow& main, const TrayLook& tray, const Json& request, std::shared_ptr<ControlReply> reply) {
  QQuickWindow* window = main.window();
  if (!window) return reply->finish(false, N_("没有窗口"));
  Json extra = Json::object();
  if (request.contains("press") && request["press"].is_string())
    extra["pressed"] = press(window, QString::fromStdString(request["press"].get<std::string>()));
  if (request.value("close", false)) window->close();
  auto& bridge = main.bridge();
  extra["visible"] = window->isVisible();
  extra["tray"] = tray.shown;
  extra["trayMarked"] = tray.marked;
  extra["trayTip"] = tray.tip;
  extra["pending"] = bridge.pendingCount();
  extra["page"] = bridge.page().toStdString();
  extra["dialog"] = bridge.dialog().toStdString();
  auto* card = findVisible(window->contentItem(), "incomingCard");
  extra["incoming"] = card ? bridge.incomingTitle().toStdString() : std::string();
  // The device list and the open conversation, as the window has them.
  auto& state = bridge.state();
  Json devices = Json::array();
  for (auto& p : state.discovery().peers())
    devices.push_back(Json{{"id", p.id}, {"name", p.name}, {"address", p.address()}, {"online", p.online}});
  extra["devices"] = devices;
  Json chat = Json::array();
  if (auto& selected = state.selectedPeer())
    if (auto peer = state.engine().peerById(selected->id))
      for (auto& item : chatItems(*peer, state.messages(), state.transfers().items()))
        chat.push_back(item.isText() ? std::get<ChatLine>(item.kind).text : std::get<TransferItem>(item.kind).title);
  extra["chat"] = chat;
  reply->finish(true, "", extra);
}

}  // namespace tessora
