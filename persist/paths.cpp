/*
 * Works out the user's base folders from the environment, falling back to places under the home
 * folder, and finds a name for the computer. It builds paths without creating them and caches
 * nothing.
 */
#include "persist/paths.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

namespace tessora::paths {

namespace fs = std::filesystem;

namespace {
fs::path fromEnv(const char* name, const fs::path& fallback) {
  const char* v = std::getenv(name);
  // The base-directory rules ignore relative paths.
  if (v && *v == '/') return v;
  return fallback;
}
}  // namespace

fs::path home() {
  // An empty HOME counts as unset; the password database is asked next.
  if (const char* h = std::getenv("HOME"); h && *h) return h;
  if (auto* pw = getpwuid(getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return "/";
}

fs::path configHome() { return fromEnv("XDG_CONFIG_HOME", home() / ".config"); }
fs::path dataHome() { return fromEnv("XDG_DATA_HOME", home() / ".local" / "share"); }
fs::path settingsFolder() { return configHome() / "tessora"; }
fs::path appSupportFolder() { return dataHome() / "Tessora"; }

fs::path downloadsFolder() {
  // Same reading as xdg-user-dir: XDG_DOWNLOAD_DIR="$HOME/..." or an absolute path.
  std::ifstream in(configHome() / "user-dirs.dirs");
  std::string line;
  while (std::getline(in, line)) {
    const std::string key = "XDG_DOWNLOAD_DIR=";
    if (line.rfind(key, 0) != 0) continue;
    std::string v = line.substr(key.size());
    if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
    if (v.rfind("$HOME", 0) == 0) {
      // Skips the five characters of $HOME. The slashes after it must go too: appending
      // "/Downloads" to a path would replace the home folder, while "Downloads" lands inside it.
      std::string rest = v.substr(5);
      while (!rest.empty() && rest.front() == '/') rest.erase(0, 1);
      fs::path p = home() / rest;
      if (p != home()) return p;  // "$HOME/" means the folder is switched off
    } else if (!v.empty() && v.front() == '/') {
      return v;
    }
  }
  return home() / "Downloads";
}

std::string hostName() {
  // gethostname gets one byte less than the buffer, so the last zero stays and a cut-off name
  // still ends.
  char buf[256] = {0};
  if (gethostname(buf, sizeof buf - 1) == 0 && buf[0]) return buf;
  if (auto* pw = getpwuid(getuid()); pw && pw->pw_name) return pw->pw_name;
  return "Linux";
}

}  // namespace tessora::paths
