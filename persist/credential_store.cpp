/*
 * Keeps named secrets behind one interface, in a JSON file, in the Secret Service through
 * libsecret, or in both combined. forDomain asks the session bus once and settles on the combined
 * store or the file alone for the life of the returned object. In the combined store a read tries
 * the keyring and then the file, and a value the keyring accepts is removed from the file.
 */
#include "persist/credential_store.h"

#include <libsecret/secret.h>

#include <cstdlib>

#include <nlohmann/json.hpp>

#include "persist/atomic_file.h"

namespace tessora {

namespace {

// One JSON object maps each account to its value. Nothing is cached: every get, set and remove
// reads the file again, and a change writes the whole object back.
class FileCredentialStore : public CredentialStore {
 public:
  explicit FileCredentialStore(std::filesystem::path file) : file_(std::move(file)) {}

  std::optional<std::string> get(const std::string& account) override {
    auto all = load();
    auto it = all.find(account);
    // An entry that is not a string counts as absent, so the typed get below cannot throw.
    if (it == all.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  }
  bool set(const std::string& account, const std::string& value) override {
    auto all = load();
    all[account] = value;
    return save(all);
  }
  void remove(const std::string& account) override {
    auto all = load();
    // Removing an unknown account neither creates nor rewrites the file.
    if (all.erase(account)) save(all);
  }
  const char* backend() const override { return "file"; }

 private:
  nlohmann::json load() {
    if (auto text = readWholeFile(file_)) {
      // With exceptions turned off, bad JSON yields a discarded value, which is no object. A
      // missing or damaged file therefore reads as empty, and the next set writes a fresh one.
      auto j = nlohmann::json::parse(*text, nullptr, false);
      if (j.is_object()) return j;
    }
    return nlohmann::json::object();
  }
  bool save(const nlohmann::json& all) {
    try {
      // The replace handler writes invalid UTF-8 as U+FFFD instead of throwing. The mode is set on
      // the temporary file before the secret goes in, so the text is at no time readable by
      // others.
      writeFileAtomically(file_, all.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), 0600);
      return true;
    } catch (const std::exception&) {
      return false;  // nothing of the secret is logged
    }
  }
  std::filesystem::path file_;
};

// Built once, at the first call. `x{}` zeroes the unused attributes, and the first null name ends
// the list for libsecret. The two names must match those passed in the calls below.
const SecretSchema* schema() {
  static const SecretSchema s = [] {
    SecretSchema x{};
    x.name = "com.tessora.Credential";
    x.flags = SECRET_SCHEMA_NONE;
    x.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
    x.attributes[1] = {"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
    return x;
  }();
  return &s;
}

// An item is found by the pair of service and account. The attributes go in as variadic name and
// value pairs, so each call must end with nullptr.
class SecretServiceStore : public CredentialStore {
 public:
  explicit SecretServiceStore(std::string service) : service_(std::move(service)) {}

  std::optional<std::string> get(const std::string& account) override {
    GError* error = nullptr;
    gchar* pw = secret_password_lookup_sync(schema(), nullptr, &error, "service", service_.c_str(), "account",
                                            account.c_str(), nullptr);
    // An error is dropped and looks like a missing item, which lets KeyringWithFileStore go on to
    // its file.
    if (error) g_error_free(error);
    if (!pw) return std::nullopt;
    std::string value(pw);
    // The string belongs to libsecret; this call wipes it before freeing, so it is copied out
    // first.
    secret_password_free(pw);
    return value;
  }
  bool set(const std::string& account, const std::string& value) override {
    GError* error = nullptr;
    std::string label = "Tessora " + account;
    // An item with the same attributes is updated, not doubled. The label is the text a keyring
    // manager shows and plays no part in the lookup.
    gboolean ok = secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), value.c_str(),
                                             nullptr, &error, "service", service_.c_str(), "account",
                                             account.c_str(), nullptr);
    if (error) g_error_free(error);
    return ok;
  }
  void remove(const std::string& account) override {
    GError* error = nullptr;
    secret_password_clear_sync(schema(), nullptr, &error, "service", service_.c_str(), "account", account.c_str(),
                               nullptr);
    if (error) g_error_free(error);
  }
  const char* backend() const override { return "secret-service"; }

 private:
  std::string service_;
};

// Asks the bus, without activating anything, whether a Secret Service runs.
bool secretServiceRunning() {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  // Without an address GIO would look for a bus itself and might launch one.
  if (!address || !*address) return false;
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) {
    if (error) g_error_free(error);
    return false;
  }
  // NameHasOwner reports a running owner and starts nothing, so a service that is installed but
  // not yet started counts as absent. The call gives up after 1000 ms, and no reply also means
  // false.
  GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "NameHasOwner",
                                                g_variant_new("(s)", "org.freedesktop.secrets"), G_VARIANT_TYPE("(b)"),
                                                G_DBUS_CALL_FLAGS_NONE, 1000, nullptr, &error);
  bool owned = false;
  if (reply) {
    // g_variant_get stores a gboolean, which is an int; a bool here would be written past its end.
    gboolean b = FALSE;
    g_variant_get(reply, "(b)", &b);
    owned = b;
    g_variant_unref(reply);
  }
  if (error) g_error_free(error);
  // Gives up this function's reference; the session connection is shared within the process.
  g_object_unref(bus);
  return owned;
}

// The keyring first; what it refuses goes to the owner-only file, so a secret
// is never silently lost.
class KeyringWithFileStore : public CredentialStore {
 public:
  KeyringWithFileStore(std::unique_ptr<CredentialStore> keyring, std::unique_ptr<CredentialStore> file)
      : keyring_(std::move(keyring)), file_(std::move(file)) {}
  std::optional<std::string> get(const std::string& account) override {
    if (auto v = keyring_->get(account)) return v;
    return file_->get(account);
  }
  bool set(const std::string& account, const std::string& value) override {
    if (keyring_->set(account, value)) {
      // An older copy left in the file would come back from get whenever the keyring gives no
      // answer.
      file_->remove(account);
      return true;
    }
    return file_->set(account, value);
  }
  void remove(const std::string& account) override {
    keyring_->remove(account);
    // Both places are cleared, since get falls through to the file.
    file_->remove(account);
  }
  const char* backend() const override { return keyring_->backend(); }

 private:
  std::unique_ptr<CredentialStore> keyring_, file_;
};

}  // namespace

std::unique_ptr<CredentialStore> CredentialStore::fileStore(const std::string& domainName,
                                                            const std::filesystem::path& folder) {
  // For the domain "demo" the file is demo.secrets.json inside `folder`.
  return std::make_unique<FileCredentialStore>(folder / (domainName + ".secrets.json"));
}

std::unique_ptr<CredentialStore> CredentialStore::secretService(const std::string& domainName) {
  // The null pointer is what sends forDomain to the file alone.
  if (!secretServiceRunning()) return nullptr;
  return std::make_unique<SecretServiceStore>(domainName);
}

std::unique_ptr<CredentialStore> CredentialStore::forDomain(const std::string& domainName,
                                                            const std::filesystem::path& folder) {
  if (auto s = secretService(domainName))
    return std::make_unique<KeyringWithFileStore>(std::move(s), fileStore(domainName, folder));
  return fileStore(domainName, folder);
}

}  // namespace tessora
