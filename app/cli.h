// The command-line entry: receive, send, text and resume without a window.
#pragma once

#include <string>
#include <vector>

namespace tessora::cli {

// Runs one command (args without the program name); returns the exit status.
int run(const std::vector<std::string>& args);
void usage(std::ostream& out);

}  // namespace tessora::cli
