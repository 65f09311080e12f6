// A look into the running window through the control socket, for tests of
// the real window only: served when the process starts with
// TESSORA_TEST_WINDOW_PROBE=1, never otherwise. It reports what the window
// shows, clicks a named control through the window's own input path, and
// closes the window as its close button does.
#pragma once

#include <memory>

#include "app/control_channel.h"
#include "ui/main_window.h"

namespace tessora {

// Whether this process serves {"cmd":"window"}: fixed by the environment it
// was started with. The control socket lives in the user's private runtime
// folder, so only the same user reaches the probe at all.
bool windowProbeEnabled();

// {"cmd":"window"} → visible, tray (whether the tray icon holds the
// program), trayMarked and trayTip (the icon's offer mark and tool tip),
// page, dialog, incoming (the card's title or ""), pending (files waiting
// for a device), devices (id, name, address, online of each listed one) and
// chat (the open conversation's texts and file titles, in order).
// With "press": the visible item of that object name is clicked at its
// middle (pressed false when there is none). With "close": true, the window
// is sent its close request.
struct TrayLook {
  bool shown = false, marked = false;
  std::string tip;
};
void answerWindowProbe(MainWindow& main, const TrayLook& tray, const Json& request, std::shared_ptr<ControlReply> reply);

}  // namespace tessora
