#include "persist/settings_store.h"

#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <type_traits>

#include <nlohmann/json.hpp>

#include "persist/atomic_file.h"
#include "persist/paths.h"
#include "core/language.h"

namespace tessora {

namespace fs = std::filesystem;

// These strings are what the domain stores. Changing one makes values already stored fail
// parseReceiveMode, and the constructor then falls back to the autoAccept flag.
const char* rawValue(ReceiveMode m) {
  switch (m) {
    case ReceiveMode::ask: return "ask";
    case ReceiveMode::autoAccept: return "auto";
    case ReceiveMode::fav: return "fav";
    case ReceiveMode::off: return "off";
  }
  return "ask";
}

const char* label(ReceiveMode m) {
  switch (m) {
    case ReceiveMode::ask: return N_("每次都问我");
    case ReceiveMode::autoAccept: return N_("自动收下");
    case ReceiveMode::fav: return N_("只自动收收藏的人");
    case ReceiveMode::off: return N_("全部拒收");
  }
  return "";
}

std::optional<ReceiveMode> parseReceiveMode(const std::string& raw) {
  // Compares against rawValue, so the spellings live in one place. A new mode has to join this
  // list as well, or its stored value would not be read back.
  for (auto m : {ReceiveMode::ask, ReceiveMode::autoAccept, ReceiveMode::fav, ReceiveMode::off})
    if (raw == rawValue(m)) return m;
  return std::nullopt;
}

const char* rawValue(DiscoverMode m) {
  switch (m) {
    case DiscoverMode::everyone: return "everyone";
    case DiscoverMode::favorites: return "favorites";
    case DiscoverMode::off: return "off";
  }
  return "everyone";
}

const char* label(DiscoverMode m) {
  switch (m) {
    case DiscoverMode::everyone: return N_("所有人都能发现我");
    case DiscoverMode::favorites: return N_("只让收藏的人发现");
    case DiscoverMode::off: return N_("不广播，别人找不到我");
  }
  return "";
}

std::optional<DiscoverMode> parseDiscoverMode(const std::string& raw) {
  for (auto m : {DiscoverMode::everyone, DiscoverMode::favorites, DiscoverMode::off})
    if (raw == rawValue(m)) return m;
  return std::nullopt;
}

// Throws when a string in the list is not UTF-8, because the strict handler refuses it;
// saveFavorites relies on this to leave the stored list alone.
std::string encodeFavorites(const std::vector<FavoritePeer>& list) {
  auto arr = nlohmann::ordered_json::array();
  for (auto& f : list) {
    nlohmann::ordered_json o{{"id", f.id}, {"name", f.name}, {"host", f.host}, {"port", f.port}};
    if (f.publicKey) o["publicKey"] = *f.publicKey;
    arr.push_back(std::move(o));
  }
  return arr.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
}

// All or nothing: one malformed record rejects the whole list, where decodeManualPeers skips just
// the bad entry. A publicKey that is not a string reads as none.
std::optional<std::vector<FavoritePeer>> decodeFavorites(std::string_view json) {
  auto arr = nlohmann::json::parse(json, nullptr, false);
  if (!arr.is_array()) return std::nullopt;
  std::vector<FavoritePeer> out;
  for (auto& o : arr) {
    if (!o.is_object()) return std::nullopt;
    auto id = o.find("id"), name = o.find("name"), host = o.find("host"), port = o.find("port");
    if (id == o.end() || name == o.end() || host == o.end() || port == o.end()) return std::nullopt;
    // The unsigned test refuses negative and fractional ports. The range test runs on the 64-bit
    // value, since 65616 cast to uint16_t first would pass as 80.
    if (!id->is_string() || !name->is_string() || !host->is_string() || !port->is_number_unsigned() ||
        port->get<uint64_t>() > 65535)
      return std::nullopt;
    FavoritePeer f{id->get<std::string>(), name->get<std::string>(), host->get<std::string>(),
                   uint16_t(port->get<uint64_t>())};
    // Written once the device proved its key; records from before have none.
    if (auto key = o.find("publicKey"); key != o.end() && key->is_string()) f.publicKey = key->get<std::string>();
    out.push_back(std::move(f));
  }
  return out;
}

nlohmann::ordered_json encodeManualPeers(const std::vector<ManualPeer>& list) {
  auto arr = nlohmann::ordered_json::array();
  for (auto& m : list) {
    nlohmann::ordered_json o{{"host", m.host}, {"port", m.port}};
    if (!m.deviceId.empty()) o["deviceId"] = m.deviceId;
    if (!m.name.empty()) o["name"] = m.name;
    arr.push_back(std::move(o));
  }
  return arr;
}

namespace {
// By default nlohmann's dump throws on a string that is not UTF-8, so a trial dump serves as the
// check.
bool validUtf8(const std::string& s) {
  try {
    (void)nlohmann::json(s).dump();
    return true;
  } catch (const std::exception&) {
    return false;
  }
}
}  // namespace

// Skips unusable entries and keeps the others in order; a stored value that is no array gives an
// empty list.
std::vector<ManualPeer> decodeManualPeers(const nlohmann::ordered_json& stored) {
  std::vector<ManualPeer> out;
  if (!stored.is_array()) return out;
  for (auto& o : stored) {
    // Counts the entries kept so far, so skipped ones use up none of the limit.
    if (out.size() >= SettingsStore::maxManualPeers) break;
    if (!o.is_object()) continue;
    auto host = o.find("host"), port = o.find("port");
    if (host == o.end() || port == o.end() || !host->is_string() || !port->is_number_unsigned()) continue;
    auto p = port->get<uint64_t>();
    auto h = host->get<std::string>();
    if (p == 0 || p > 65535 || h.empty() || h.size() > 255 || !validUtf8(h)) continue;
    // The host must be a bare name or address: "printer/share" and "printer " are both skipped.
    if (h.find_first_of(" \t\r\n/") != std::string::npos) continue;
    ManualPeer m{h, uint16_t(p), "", ""};
    // Ids of this computer's own entries are never a device's.
    if (auto id = o.find("deviceId"); id != o.end() && id->is_string()) {
      auto v = id->get<std::string>();
      // A refused id does not cost the entry: with deviceId "manual-3" the host and port are kept,
      // the id stays empty, and the name is then left out too.
      if (!v.empty() && v.size() <= 128 && v != "phone-web" && v.rfind("manual-", 0) != 0 && validUtf8(v))
        m.deviceId = v;
    }
    if (auto name = o.find("name"); name != o.end() && name->is_string() && !m.deviceId.empty()) {
      auto v = name->get<std::string>();
      if (v.size() <= 256 && validUtf8(v)) m.name = v;
    }
    // The first entry for a host and port wins; a later one is dropped even when its id or name
    // differs.
    bool seen = std::any_of(out.begin(), out.end(), [&](const ManualPeer& x) { return x.host == m.host && x.port == m.port; });
    if (!seen) out.push_back(std::move(m));
  }
  return out;
}

// ---- LaunchAtLogin ----

namespace {
// Quoting of an Exec value in a desktop entry.
std::string quoteExec(const std::string& path) {
  // A backslash goes before the characters that stay special inside double quotes, so /opt/a$b
  // becomes "/opt/a\$b".
  std::string out = "\"";
  for (char c : path) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// Asks the kernel's link for the running program's path; when that cannot be read, the bare name
// is left for the PATH search at login.
std::string ownExecutable() {
  std::error_code ec;
  auto p = fs::read_symlink("/proc/self/exe", ec);
  return ec ? std::string("tessora") : p.string();
}

void logLaunchFailure(const std::string& error) {
  syslog(LOG_WARNING, "%s", wireText("开机自启设置失败：{0}", error).c_str());
}
}  // namespace

LaunchAtLogin::LaunchAtLogin(fs::path folder)
    : entry_((folder.empty() ? paths::configHome() / "autostart" : folder) / "tessora.desktop") {}

// The entry file decides here, not the stored launchAtLogin setting, so a change made in the
// desktop's own tools shows.
bool LaunchAtLogin::isEnabled() const {
  std::error_code ec;
  if (!fs::is_regular_file(entry_, ec)) return false;
  // The desktop switches an entry off without removing it.
  std::ifstream in(entry_);
  std::string line;
  bool mainGroup = false;
  // Lets "Hidden = true" match as the key Hidden with the value true, and copes with a carriage
  // return at the line's end.
  auto trim = [](std::string t) {
    auto white = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
    while (!t.empty() && white(t.back())) t.pop_back();
    size_t a = 0;
    while (a < t.size() && white(t[a])) ++a;
    return t.substr(a);
  };
  while (std::getline(in, line)) {
    line = trim(line);
    if (line.empty() || line[0] == '#') continue;
    if (line[0] == '[') {
      // Only the main group speaks for the entry; a Hidden key under another group is passed over.
      mainGroup = line == "[Desktop Entry]";
      continue;
    }
    auto eq = line.find('=');
    if (!mainGroup || eq == std::string::npos) continue;
    auto key = trim(line.substr(0, eq));
    auto value = trim(line.substr(eq + 1));
    // Either mark alone is enough to switch the entry off. Values are matched exactly, so "True"
    // does not count.
    if (key == "Hidden" && value == "true") return false;
    if (key == "X-GNOME-Autostart-enabled" && value == "false") return false;
  }
  return true;
}

// A failure goes to the system log and is not thrown, so setLaunchAtLogin keeps its stored value
// even when the entry could not be changed.
void LaunchAtLogin::setEnabled(bool on) {
  try {
    if (on) {
      // Switching on rewrites the whole entry, which also drops a Hidden=true left in it and
      // records the program's present path.
      std::string desktop =
          "[Desktop Entry]\n"
          "Type=Application\n"
          "Name=Tessora\n"
          "Exec=" + quoteExec(ownExecutable()) + "\n"
          "X-GNOME-Autostart-enabled=true\n";
      writeFileAtomically(entry_, desktop, 0644);
    } else if (std::error_code ec; fs::is_regular_file(entry_, ec)) {
      // A switched-off entry goes as well.
      if (!fs::remove(entry_)) return;
    }
  } catch (const std::exception& e) {
    logLaunchFailure(e.what());
  }
}

// ---- SettingsStore ----

std::string SettingsStore::defaultDeviceName() { return wireText("{0} 的Tessora", paths::hostName()); }

fs::path SettingsStore::defaultReceiveFolder() { return paths::downloadsFolder() / "Tessora"; }

SettingsStore::SettingsStore(std::shared_ptr<SettingsDomain> domain,
                             std::unique_ptr<CredentialStore> credentials, std::unique_ptr<LaunchAtLogin> launch)
    : domain_(std::move(domain)),
      credentials_(credentials ? std::move(credentials)
                               : CredentialStore::forDomain(domain_->name(), domain_->file().parent_path())),
      launch_(launch ? std::move(launch) : std::make_unique<LaunchAtLogin>()) {
  auto& d = *domain_;
  deviceName_ = d.string("deviceName").value_or(defaultDeviceName());
  if (auto folder = d.string("receiveFolder")) {
    receiveFolder_ = *folder;
  } else {
    receiveFolder_ = defaultReceiveFolder();
  }
  autoAccept_ = d.boolean("autoAccept").value_or(false);
  auto mode = d.string("receiveMode");
  auto parsed = mode ? parseReceiveMode(*mode) : std::nullopt;
  receiveMode_ = parsed ? *parsed : (autoAccept_ ? ReceiveMode::autoAccept : ReceiveMode::ask);
  launchAtLogin_ = d.boolean("launchAtLogin").value_or(false);
  if (auto data = d.data("favorites")) {
    if (auto list = decodeFavorites(std::string_view(reinterpret_cast<const char*>(data->data()), data->size())))
      favorites_ = std::move(*list);
  }
  // Absent in files written before typed addresses were kept.
  if (auto manual = d.raw("manualPeers")) manualPeers_ = decodeManualPeers(*manual);
  pin_ = loadSecret("pin");
  auto port = d.integer("port");
  port_ = port && *port > 0 && *port <= 65535 ? uint16_t(*port) : defaultPort;
  auto maxConn = d.integer("maxConnections");
  maxConnections_ = maxConn && *maxConn > 0 ? *maxConn : defaultMaxConnections;
  auto discover = d.string("discoverMode");
  auto dm = discover ? parseDiscoverMode(*discover) : std::nullopt;
  discoverMode_ = dm ? *dm : DiscoverMode::everyone;
  autoCopyText_ = d.has("autoCopyText") ? d.boolean("autoCopyText").value_or(false) : true;
  storeRelayURL_ = d.string("storeRelayURL").value_or("");
  storePublicURL_ = d.string("storePublicURL").value_or("");
  storeWifiName_ = d.string("storeWifiName").value_or("");
  storeWifiPassword_ = loadSecret("storeWifiPassword");
  // A store code takes at least one byte; a reserve of 0 is allowed (a disk of its own).
  auto codeLimit = d.integer("storeCodeByteLimit");
  storeCodeByteLimit_ = codeLimit && *codeLimit > 0 ? *codeLimit : defaultStoreCodeByteLimit;
  auto reserve = d.integer("uploadFreeReserve");
  uploadFreeReserve_ = reserve && *reserve >= 0 ? *reserve : defaultUploadFreeReserve;
  language_ = parseLanguageChoice(d.string("language").value_or(""));

  std::error_code ec;
  fs::create_directories(receiveFolder_, ec);
}

// The credential store is asked first, and a plain copy in the domain counts only when it has
// nothing. When the move fails the plain value is still returned, and the next start tries again.
std::string SettingsStore::loadSecret(const char* key) {
  if (auto v = credentials_->get(key)) return *v;
  // A value from before the credential store moves there, and leaves the domain.
  if (auto plain = domain_->string(key)) {
    // Only once the credential store holds it does the plain copy go.
    if (plain->empty() || credentials_->set(key, *plain)) domain_->remove(key);
    return *plain;
  }
  return "";
}

// An empty value means no secret, so it is removed rather than stored; loadSecret gives an empty
// string when nothing is kept.
void SettingsStore::storeSecret(const char* key, const std::string& value) {
  if (value.empty()) {
    credentials_->remove(key);
  } else {
    credentials_->set(key, value);
  }
}

// Announce, keep and write one plain value: the shape of every setter
// that has nothing else to do.
template <class T>
void SettingsStore::put(const char* key, T& field, const T& value) {
  willChange.emit(key);
  field = value;
  if constexpr (std::is_same_v<T, bool>)
    domain_->setBool(key, value);
  else if constexpr (std::is_enum_v<T>)
    domain_->setString(key, rawValue(value));
  else if constexpr (std::is_integral_v<T>)
    domain_->setInteger(key, int64_t(value));
  else if constexpr (std::is_same_v<T, fs::path>)
    domain_->setString(key, value.string());
  else
    domain_->setString(key, value);
}

void SettingsStore::setDeviceName(const std::string& v) { put("deviceName", deviceName_, v); }

void SettingsStore::setReceiveFolder(const fs::path& v) { put("receiveFolder", receiveFolder_, v); }

void SettingsStore::setAutoAccept(bool v) {
  put("autoAccept", autoAccept_, v);
  if (v && receiveMode_ != ReceiveMode::autoAccept) setReceiveMode(ReceiveMode::autoAccept);
  if (!v && receiveMode_ == ReceiveMode::autoAccept) setReceiveMode(ReceiveMode::ask);
}

void SettingsStore::setReceiveMode(ReceiveMode v) {
  put("receiveMode", receiveMode_, v);
  bool isAuto = v == ReceiveMode::autoAccept;
  if (autoAccept_ != isAuto) setAutoAccept(isAuto);
}

void SettingsStore::setLaunchAtLogin(bool v) {
  put("launchAtLogin", launchAtLogin_, v);
  launch_->setEnabled(v);
}

void SettingsStore::setFavorites(std::vector<FavoritePeer> v) {
  willChange.emit("favorites");
  favorites_ = std::move(v);
  saveFavorites();
}

void SettingsStore::setManualPeers(std::vector<ManualPeer> v) {
  willChange.emit("manualPeers");
  if (v.size() > maxManualPeers) v.resize(maxManualPeers);
  // A device's name is its own to choose: one that is not UTF-8 is not kept.
  for (auto& m : v)
    if (m.name.size() > 256 || !validUtf8(m.name)) m.name.clear();
  // A bad name costs just the name, but a bad host or id takes the whole entry out, since these
  // say where and who the peer is.
  std::erase_if(v, [](const ManualPeer& m) { return !validUtf8(m.host) || !validUtf8(m.deviceId); });
  manualPeers_ = std::move(v);
  domain_->setRaw("manualPeers", encodeManualPeers(manualPeers_));
}

void SettingsStore::setPin(const std::string& v) {
  willChange.emit("pin");
  pin_ = v;
  storeSecret("pin", v);
}

void SettingsStore::setPort(uint16_t v) { put("port", port_, v); }

void SettingsStore::setMaxConnections(int64_t v) { put("maxConnections", maxConnections_, v); }

void SettingsStore::setDiscoverMode(DiscoverMode v) { put("discoverMode", discoverMode_, v); }

void SettingsStore::setAutoCopyText(bool v) { put("autoCopyText", autoCopyText_, v); }

void SettingsStore::setStoreRelayURL(const std::string& v) { put("storeRelayURL", storeRelayURL_, v); }

void SettingsStore::setStorePublicURL(const std::string& v) { put("storePublicURL", storePublicURL_, v); }

void SettingsStore::setStoreCodeByteLimit(int64_t v) { put("storeCodeByteLimit", storeCodeByteLimit_, v); }

void SettingsStore::setUploadFreeReserve(int64_t v) { put("uploadFreeReserve", uploadFreeReserve_, v); }

void SettingsStore::setLanguage(LanguageChoice v) { put("language", language_, v); }

void SettingsStore::setStoreWifiName(const std::string& v) { put("storeWifiName", storeWifiName_, v); }

void SettingsStore::setStoreWifiPassword(const std::string& v) {
  willChange.emit("storeWifiPassword");
  storeWifiPassword_ = v;
  storeSecret("storeWifiPassword", v);
}

// The caller's identity matters in fav mode alone, and there anyone who is not a trusted favourite
// is asked about, not refused.
AutoDecision SettingsStore::shouldAutoAccept(const CallerIdentity& caller) const {
  switch (receiveMode_) {
    case ReceiveMode::autoAccept: return AutoDecision::accept;
    case ReceiveMode::off: return AutoDecision::refuse;
    case ReceiveMode::ask: return AutoDecision::ask;
    case ReceiveMode::fav:
      return isTrustedFavorite(caller) ? AutoDecision::accept : AutoDecision::ask;
  }
  return AutoDecision::ask;
}

// The first favourite with the caller's id decides. One with a bound key needs the same key from
// the caller; one without goes by the id until bindFavoriteKey gives it a key.
bool SettingsStore::isTrustedFavorite(const CallerIdentity& caller) const {
  // A name is no identity, and an id is one only while no other key claims it.
  if (!caller.sameDevice) return false;
  for (auto& f : favorites_)
    if (f.id == caller.id) return !f.publicKey || f.publicKey == caller.publicKey;
  return false;
}

// Frees a favourite to be bound again, as bindFavoriteKey does nothing while a key is there. Works
// on a copy, so favorites_ changes only inside setFavorites, after the emit, and nothing is
// written when no key was set.
void SettingsStore::clearFavoriteKey(const std::string& id) {
  auto list = favorites_;
  bool changed = false;
  for (auto& f : list)
    if (f.id == id && f.publicKey) {
      f.publicKey.reset();
      changed = true;
    }
  if (changed) setFavorites(std::move(list));
}

// The first key wins: a favourite already bound is left alone, so taking another key needs
// clearFavoriteKey first. An id that is no favourite is ignored.
void SettingsStore::bindFavoriteKey(const std::string& id, const std::string& publicKey) {
  auto it = std::find_if(favorites_.begin(), favorites_.end(), [&](const FavoritePeer& f) { return f.id == id; });
  if (it == favorites_.end() || it->publicKey) return;
  auto list = favorites_;
  // The iterator belongs to favorites_, not to the copy, so its index carries the position over.
  list[size_t(it - favorites_.begin())].publicKey = publicKey;
  setFavorites(std::move(list));
}

bool SettingsStore::isFavorite(const std::string& id) const {
  for (auto& f : favorites_)
    if (f.id == id) return true;
  return false;
}

// Matches by id alone, so a favourite is removed even when the name, host or key passed in differs
// from the stored one.
void SettingsStore::toggleFavorite(const FavoritePeer& peer) {
  auto list = favorites_;
  auto it = std::find_if(list.begin(), list.end(), [&](const FavoritePeer& f) { return f.id == peer.id; });
  if (it != list.end()) {
    list.erase(it);
  } else {
    // Refused only when adding, so such an entry already in the list can still be removed.
    // Returning here also means no emit and no write.
    if (peer.id == "phone-web") return;
    list.push_back(peer);
  }
  setFavorites(std::move(list));
}

// Stores the list as JSON bytes in the domain's base64 form, which the constructor undoes with
// data and then decodeFavorites.
void SettingsStore::saveFavorites() {
  std::string json;
  try {
    json = encodeFavorites(favorites_);
  } catch (const std::exception&) {
    return;  // a name that is not UTF-8: keep what was stored
  }
  domain_->setData("favorites", ByteView(reinterpret_cast<const uint8_t*>(json.data()), json.size()));
}

// The receive mode itself is not taken: after a setReceiveMode, ask, fav and off alike show here
// as autoAccept false.
Snapshot::Snapshot(const SettingsStore& s)
    : deviceName(s.deviceName()),
      receiveFolder(s.receiveFolder()),
      autoAccept(s.autoAccept()),
      pin(s.pin()),
      port(s.port()),
      maxConnections(s.maxConnections()) {}

}  // namespace tessora
