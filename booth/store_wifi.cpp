#include "booth/store_wifi.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "web/http_message.h"

extern char** environ;

namespace tessora {

namespace {

// These characters have a meaning in the WIFI: format, so each gets a backslash: a;b becomes a\;b.
std::string escape(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '\\' || c == '"' || c == ';' || c == ',' || c == ':') out += '\\';
    out += c;
  }
  return out;
}

// A usable name: not empty, not hidden by the system.
std::optional<std::string> usable(std::string_view name) {
  name = http::trimmed(name);
  if (name.empty() || name.find("redacted") != std::string_view::npos || name.front() == '<') return std::nullopt;
  return std::string(name);
}

}  // namespace

std::optional<std::string> StoreWifi::payload(std::string_view ssid, std::string_view password) {
  auto name = http::trimmed(ssid);
  if (name.empty()) return std::nullopt;
  auto pass = http::trimmed(password);
  if (pass.empty()) return "WIFI:S:" + escape(name) + ";T:nopass;;";
  return "WIFI:S:" + escape(name) + ";T:WPA;P:" + escape(pass) + ";;";
}

// Returns what the program printed. The exit status is not looked at: only a failed pipe or start,
// or output that is not UTF-8, gives nothing.
std::optional<std::string> StoreWifi::runProgram(const std::vector<std::string>& argv) {
  int out[2];
  // Close-on-exec keeps the pipe's own descriptors out of the child; the copy made by dup2 stays
  // open as its output.
  if (::pipe2(out, O_CLOEXEC) != 0) return std::nullopt;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid;
  int rc = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  if (rc != 0) {
    ::close(out[0]);
    return std::nullopt;
  }
  std::string text;
  char buf[4096];
  ssize_t n;
  // The end of input comes only when no write end is open, which is why the parent closed its own
  // first.
  while ((n = ::read(out[0], buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR))
    if (n > 0) text.append(buf, size_t(n));
  ::close(out[0]);
  int status = 0;
  // Collects the ended child, which would otherwise stay as a zombie; a signal may interrupt the
  // wait.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!http::isValidUTF8(text)) return std::nullopt;
  return text;
}

std::optional<std::string> StoreWifi::fillCurrentSSID(const Runner& run) {
  // "yes:Shop WiFi" marks the network in use; a name may itself hold ":" (escaped as "\:").
  if (auto out = run({"nmcli", "-t", "-f", "active,ssid", "dev", "wifi"})) {
    size_t p = 0;
    while (p < out->size()) {
      size_t e = out->find('\n', p);
      if (e == std::string::npos) e = out->size();
      std::string_view line(out->data() + p, e - p);
      p = e + 1;
      if (line.substr(0, 4) != "yes:") continue;
      std::string name;
      for (size_t i = 4; i < line.size(); ++i) {
        if (line[i] == '\\' && i + 1 < line.size()) ++i;
        name += line[i];
      }
      if (auto n = usable(name)) return n;
    }
  }
  if (auto out = run({"iwgetid", "-r"})) {
    auto name = http::trimmed(*out);
    if (name.find("not associated") == std::string_view::npos) return usable(name);
  }
  return std::nullopt;
}

}  // namespace tessora
