// What the store code, history and phone panes ask for, and the store
// code's end before the process ends.
#include "app/app_state.h"

namespace tessora {

void AppState::openStoreCode() {
  if (!store().opening()) store().open();
}

void AppState::closeStoreCode() { store().close(); }

void AppState::renewStoreCode() {
  store().close();
  store().open();
}

// Emptied and written at once.
bool AppState::clearHistory() { return history_->clear(); }

void AppState::fillWifiName(std::function<std::optional<std::string>()> read, std::weak_ptr<void> asker,
                            std::function<void(std::optional<std::string>)> told) {
  auto before = settings_->storeWifiName();
  // The programs that tell the name may take a while: never on the main loop.
  engine_->pool().run(std::move(read), [weak = weak_from_this(), asker, before, told](std::optional<std::string> name) {
    auto s = weak.lock();
    if (!s || asker.expired()) return;
    // A name typed while reading wins over the one read.
    if (name && !name->empty() && s->settings_->storeWifiName() == before) s->settings_->setStoreWifiName(*name);
    if (told) told(name);
  });
}

void AppState::copyPhoneURL() {
  platform_.clipboard.clear();
  platform_.clipboard.setText(phoneURL());
}

void AppState::renewPhoneLink() {
  willChange.emit();
  http_->renewPhoneLink();
}

bool closeStoreCode(AppState& state) {
  auto& booth = state.store();
  booth.closeMappingNow();
  bool lit = booth.session().has_value();
  if (lit) booth.close();
  // Also a code closed earlier whose farewell still waits in the pool.
  booth.waitForFarewells(std::chrono::seconds(5));
  return lit;
}

}  // namespace tessora
