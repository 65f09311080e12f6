// Where the two user secrets (the PIN and the shop Wi-Fi password) live: the
// Secret Service when the session bus offers one, else a file beside the
// settings that only the owner may read (mode 0600). Values never reach a log
// or an error text.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace tessora {

class CredentialStore {
 public:
  virtual ~CredentialStore() = default;
  virtual std::optional<std::string> get(const std::string& account) = 0;
  // False when the store refused the value (a locked keyring, a full disk).
  virtual bool set(const std::string& account, const std::string& value) = 0;
  virtual void remove(const std::string& account) = 0;
  // "secret-service" or "file", for the closing words of a test run.
  virtual const char* backend() const = 0;

  // The Secret Service when reachable (with the file in `folder` taking what
  // a locked keyring refuses), otherwise the file alone.
  static std::unique_ptr<CredentialStore> forDomain(const std::string& domainName, const std::filesystem::path& folder);
  static std::unique_ptr<CredentialStore> fileStore(const std::string& domainName, const std::filesystem::path& folder);
  // Absent when no Secret Service answers on the session bus.
  static std::unique_ptr<CredentialStore> secretService(const std::string& domainName);
};

}  // namespace tessora
