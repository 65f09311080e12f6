// The command-line entry: the window or the headless application, and the
// commands (receive, send, text, resume, ...) that need no window.
#pragma once

#include <functional>
#include <iosfwd>
#include <string>
#include <vector>

namespace tessora::cli {

// The exit status of a send or text that was not delivered yet but is kept
// in the queue for later.
constexpr int queuedStatus = 3;

// The window, when the program was built with one: what a start without a
// command (or with only files, from a file manager) runs on a graphical
// desktop. `pick`: the window's file chooser first (`tessora pick`).
using WindowEntry = std::function<int(const std::vector<std::string>& files, bool pick)>;

// Runs one command (args without the program name); returns the exit status.
// `window` is empty in a program built without one.
int run(const std::vector<std::string>& args, const WindowEntry& window = {});
void usage(std::ostream& out);

// A graphical desktop is there to show a window on (DISPLAY or WAYLAND_DISPLAY).
bool displayPresent();

}  // namespace tessora::cli
