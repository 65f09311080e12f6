// The Wi-Fi join code shown beside a store code, and the name of the Wi-Fi
// this computer uses. The password only ever goes into the code on screen.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessora {

// Plain values and pure functions; the Wi-Fi lookup blocks, off the main thread.
struct StoreWifi {
  // The join-code text, or nothing for an empty name.
  static std::optional<std::string> payload(std::string_view ssid, std::string_view password);

  // Runs a program and returns its standard output, nothing when it cannot run.
  using Runner = std::function<std::optional<std::string>(const std::vector<std::string>& argv)>;
  // NetworkManager first, then the wireless tools; blocking, run it off the main thread.
  static std::optional<std::string> fillCurrentSSID(const Runner& run = runProgram);
  static std::optional<std::string> runProgram(const std::vector<std::string>& argv);
};

// Linux asks no permission before it tells the Wi-Fi name.
struct WifiLocation {
  static void ensure() {}
};

}  // namespace tessora
