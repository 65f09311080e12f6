// The window process: the application state with its window, one instance
// per user serving the command line's control socket. A second start brings
// the running window forward instead.
#pragma once

namespace tessora {

// Runs until the window is closed or a signal ends it; the exit status.
int runWindow(int argc, char** argv);

}  // namespace tessora
