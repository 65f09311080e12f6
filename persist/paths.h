// Where the program keeps its files on Linux (XDG base directories).
#pragma once

#include <filesystem>
#include <string>

namespace tessora::paths {

std::filesystem::path home();
// $XDG_CONFIG_HOME or ~/.config
std::filesystem::path configHome();
// $XDG_DATA_HOME or ~/.local/share
std::filesystem::path dataHome();
// The settings folder: configHome()/tessora
std::filesystem::path settingsFolder();
// The application-support folder: dataHome()/Tessora
std::filesystem::path appSupportFolder();
// The XDG download folder (user-dirs.dirs), else ~/Downloads.
std::filesystem::path downloadsFolder();
// The host name, else the login name; never empty.
std::string hostName();

}  // namespace tessora::paths
