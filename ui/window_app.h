// The window process: the application state with its window, one instance
// per user serving the command line's control socket. A second start brings
// the running window forward instead. Hosted by ProcessHost like the
// headless run; the Qt event loop is the main loop, on the main thread.
#pragma once

#include <string>
#include <vector>

namespace tessora {

// Runs until the program is quit or a signal ends it; the exit status.
// `files` (paths or file:// URLs from a file manager) wait in the window for
// the user to pick a device; a running instance is handed them instead.
// `pick`: the file chooser first (the launcher's "发送文件…"), its answer
// waiting the same way.
int runWindow(int argc, char** argv, const std::vector<std::string>& files = {}, bool pick = false);

}  // namespace tessora
