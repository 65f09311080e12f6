// The commands behind `cli::run`: those a command runs with an
// engine of its own when no Tessora runs, and those that go through the
// running instance's control socket. Each runs on the command's own thread
// and returns the exit status.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tessora::cli {

// HOST[:PORT] of `send` and `text`, with `fallbackPort` when none is given.
bool parseTarget(const std::string& text, uint16_t fallbackPort, std::string& host, uint16_t& port);
// A number as a stream writes it by default ("0.5", "12").
std::string plainNumber(double v);
// The same, saying on stderr what is wrong.
bool targetOf(const std::string& arg, uint16_t fallbackPort, std::string& host, uint16_t& port);

// ---- with an engine of the command's own ----
int sendHere(const std::vector<std::string>& args);
int textHere(const std::vector<std::string>& args);
int peersHere(const std::vector<std::string>& args);
int resumeHere();

// ---- through the running instance ----
// The running instance's socket, when one answers there (one still starting is waited for).
std::optional<std::filesystem::path> instanceSocket();
int sendViaInstance(const std::filesystem::path& socket, const std::vector<std::string>& args);
int textViaInstance(const std::filesystem::path& socket, const std::vector<std::string>& args);
int peersViaInstance(const std::filesystem::path& socket, double seconds);
int resumeViaInstance(const std::filesystem::path& socket);
// `peers --add` and `peers --remove`: only the running instance keeps the list.
int editPeers(const std::string& option, const std::string& target);
int phone(const std::vector<std::string>& args);
int history(const std::vector<std::string>& args);

}  // namespace tessora::cli
