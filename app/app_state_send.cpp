// Sending files from the window: chosen, dropped, pasted, handed over
// from outside, to one device or to the ticked ones.
#include "app/app_state.h"

#include <algorithm>

#include "core/language.h"
#include "core/names.h"
#include "web/http_message.h"

namespace tessora {

namespace fs = std::filesystem;

void AppState::offerFiles(std::vector<fs::path> files) { set(pendingFiles_, std::move(files)); }

void AppState::pickFilesToOffer() {
  platform_.chooser.choose({tr("选择要发送的文件或文件夹"), tr("选好了")},
                           [weak = weak_from_this()](std::optional<std::vector<fs::path>> chosen) {
                             auto s = weak.lock();
                             if (!s || !chosen) return;
                             std::vector<std::string> given;
                             for (auto& p : *chosen) given.push_back(p.string());
                             auto files = chosenFiles(given);
                             if (!files.empty()) s->offerFiles(std::move(files));
                           });
}

void AppState::sendPendingTo(const PeerDevice& to) {
  if (pendingFiles_.empty()) return;
  auto files = pendingFiles_;
  set(pendingFiles_, {});
  sendFiles(to, files);
  openChat(to);
}

std::vector<fs::path> chosenFiles(const std::vector<std::string>& given, std::vector<std::string>* refused) {
  std::vector<fs::path> out;
  std::set<fs::path> seen;
  for (auto& text : given) {
    std::optional<fs::path> path;
    if (text.rfind("file://", 0) == 0) {
      // Only this computer's files: no host, or localhost.
      std::string rest = text.substr(7);
      auto slash = rest.find('/');
      std::string host = slash == std::string::npos ? rest : rest.substr(0, slash);
      if (slash != std::string::npos && (host.empty() || host == "localhost"))
        if (auto decoded = http::percentDecode(rest.substr(slash)); decoded && decoded->find('\0') == std::string::npos)
          path = fs::path(*decoded);
    } else if (!text.empty() && text.find('\0') == std::string::npos) {
      path = fs::path(text);
    }
    std::error_code ec;
    auto status = path && path->is_absolute() ? fs::status(*path, ec) : fs::file_status{};
    bool ok = path && path->is_absolute() && !ec && (fs::is_regular_file(status) || fs::is_directory(status));
    if (!ok) {
      if (refused) refused->push_back(text);
      continue;
    }
    auto normal = path->lexically_normal();
    // "/a/b/" is the folder "/a/b".
    if (!normal.has_filename() && normal != normal.root_path()) normal = normal.parent_path();
    if (seen.insert(normal).second) out.push_back(normal);
  }
  // What lies inside another handed-over folder goes out with it already.
  auto inside = [](const fs::path& item, const fs::path& folder) {
    auto [f, i] = std::mismatch(folder.begin(), folder.end(), item.begin(), item.end());
    return f == folder.end() && i != item.end();
  };
  std::vector<fs::path> kept;
  for (auto& item : out)
    if (std::none_of(out.begin(), out.end(), [&](const fs::path& other) { return inside(item, other); }))
      kept.push_back(item);
  return kept;
}

std::optional<std::string> AppState::sendFiles(const PeerDevice& to, const std::vector<fs::path>& urls) {
  if (urls.empty()) return std::nullopt;
  if (isPhone(to)) {
    sendToPhone(urls);
    return std::nullopt;
  }
  // The engine sends from the settings as they are now; it runs in the
  // background and reports through its rows.
  return transfers_->send(to, urls);
}

void AppState::pickAndSend(const PeerDevice& to, ChooserRequest::Pick pick) {
  ChooserRequest request{tr("选择要发给「{0}」的文件或文件夹", to.name), tr("发送"), pick};
  platform_.chooser.choose(request, [weak = weak_from_this(), to](std::optional<std::vector<fs::path>> chosen) {
    auto s = weak.lock();
    if (s && chosen && !chosen->empty()) s->sendFiles(to, *chosen);
  });
}

std::optional<fs::path> AppState::droppedURL(const DroppedItem& item) {
  if (item.file) return item.file;
  if (!item.bytes) return std::nullopt;
  // A text/uri-list: the first line that is a file URL.
  std::string text = *item.bytes;
  size_t pos = 0;
  while (pos <= text.size()) {
    auto end = text.find('\n', pos);
    std::string line = trimmed(text.substr(pos, end == std::string::npos ? std::string::npos : end - pos));
    pos = end == std::string::npos ? text.size() + 1 : end + 1;
    if (line.empty() || line[0] == '#') continue;
    if (line.rfind("file://", 0) != 0) continue;
    std::string rest = line.substr(7);
    // file://host/path: only this computer's files.
    auto slash = rest.find('/');
    if (slash == std::string::npos) continue;
    std::string host = rest.substr(0, slash);
    if (!host.empty() && host != "localhost") continue;
    auto decoded = http::percentDecode(rest.substr(slash));
    if (!decoded || decoded->find('\0') != std::string::npos) continue;
    return fs::path(*decoded);
  }
  return std::nullopt;
}

void AppState::sendDropped(const PeerDevice& to, const std::vector<DroppedItem>& items) {
  std::vector<fs::path> urls;
  for (auto& item : items)
    if (auto url = droppedURL(item)) urls.push_back(*url);
  if (!urls.empty()) sendFiles(to, urls);
}

void AppState::sendDroppedMany(const std::vector<DroppedItem>& items) {
  std::vector<fs::path> urls;
  for (auto& item : items)
    if (auto url = droppedURL(item)) urls.push_back(*url);
  if (!urls.empty()) sendToMany(urls);
}

void AppState::sendDroppedSoon(const PeerDevice& to, const std::vector<DroppedItem>& items) {
  loop_.post([weak = weak_from_this(), to, items] {
    if (auto s = weak.lock()) s->sendDropped(to, items);
  });
}

void AppState::sendDroppedManySoon(const std::vector<DroppedItem>& items) {
  loop_.post([weak = weak_from_this(), items] {
    if (auto s = weak.lock()) s->sendDroppedMany(items);
  });
}

void AppState::sendToMany(const std::vector<fs::path>& urls) {
  std::vector<PeerDevice> targets;
  for (auto& p : discovery_->peers())
    if (multiIDs_.count(p.id)) targets.push_back(p);
  for (auto& t : targets) sendFiles(t, urls);
  setPickingMany(false);
  setMultiIDs({});
  if (!targets.empty()) openChat(targets.front());
}

void AppState::pickAndSendMany() {
  std::string names;
  for (auto& p : discovery_->peers())
    if (multiIDs_.count(p.id)) names += (names.empty() ? "" : tr("、")) + p.name;
  if (names.empty()) return;
  platform_.chooser.choose({tr("发给：{0}", names), tr("发送")}, [weak = weak_from_this()](std::optional<std::vector<fs::path>> chosen) {
    auto s = weak.lock();
    if (s && chosen && !chosen->empty()) s->sendToMany(*chosen);
  });
}

void AppState::pasteToCurrent() {
  auto files = platform_.clipboard.files();
  if (!files.empty()) {
    if (pickingMany_ && !multiIDs_.empty())
      sendToMany(files);
    else if (selectedPeer_)
      sendFiles(*selectedPeer_, files);
    return;
  }
  if (platform_.focus.textFieldFocused()) return;
  auto text = trimmed(platform_.clipboard.text());
  if (!text.empty() && selectedPeer_) {
    setTextDraft(text);
    sendComposer();
  }
}

}  // namespace tessora
