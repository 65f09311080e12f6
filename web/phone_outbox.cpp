#include "web/phone_outbox.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cctype>
#include <system_error>

#include "core/errors.h"
#include "core/names.h"
#include "web/http_message.h"
#include "web/page_language.h"

namespace fs = std::filesystem;

namespace tessora {

namespace {

constexpr std::string_view folderPrefix = "outbox-";

// "Photo.JPG" gives "jpg"; a name without a dot gives an empty string. The cast to unsigned char
// matters because std::tolower is undefined for negative values, which bytes of UTF-8 names can
// be.
std::string lowerExtension(const std::string& name) {
  auto dot = name.rfind('.');
  if (dot == std::string::npos) return {};
  std::string ext = name.substr(dot + 1);
  for (auto& c : ext) c = char(std::tolower(static_cast<unsigned char>(c)));
  return ext;
}

// Deflating these gains nothing and costs the most time.
bool alreadyCompressed(const std::string& name) {
  static const std::set<std::string> exts = {
      "jpg", "jpeg", "png", "gif", "webp", "heic", "heif", "avif", "mp4", "m4v", "mov", "webm", "mkv", "avi",
      "3gp", "mp3", "m4a", "aac", "ogg", "opus", "flac", "zip", "rar", "7z", "gz", "tgz", "bz2", "xz", "zst",
      "docx", "xlsx", "pptx", "apk", "ipa", "jar"};
  return exts.count(lowerExtension(name)) > 0;
}

void removeQuietly(const fs::path& p) {
  std::error_code ec;
  fs::remove(p, ec);
}

}  // namespace

ArchiveFolder::ArchiveFolder(fs::path temp) : temp_(std::move(temp)) {}

// The folder goes while the lock is still held; closing first would let another run's sweep take
// the folder for a stale one in the middle of the removal.
ArchiveFolder::~ArchiveFolder() {
  if (!path_.empty()) {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  if (lockFd_ >= 0) ::close(lockFd_);
}

fs::path ArchiveFolder::userRoot(const fs::path& temp) { return temp / ("tessora-" + std::to_string(::getuid())); }

namespace {

// The per-user folder in a shared temporary folder: ours, private, no link.
fs::path ownedRoot(const fs::path& temp) {
  auto root = ArchiveFolder::userRoot(temp);
  // An existing folder is accepted here only because the checks below then decide whether it may
  // be used.
  if (::mkdir(root.c_str(), 0700) != 0 && errno != EEXIST) throw std::system_error(errno, std::generic_category(), root);
  struct stat st{};
  // lstat does not follow a link, so a symlink planted under this name fails the directory test.
  // Mode 0755 fails too, since 0755 & 077 is 055.
  if (::lstat(root.c_str(), &st) != 0) throw std::system_error(errno, std::generic_category(), root);
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid() || (st.st_mode & 077) != 0)
    throw std::system_error(EPERM, std::generic_category(), root);
  return root;
}

}  // namespace

// The members are set only once the lock is held, so after a failure the destructor has nothing to
// remove and the next call tries afresh. Later calls return the same folder.
fs::path ArchiveFolder::path() {
  std::lock_guard<std::mutex> g(mutex_);
  if (!path_.empty()) return path_;
  auto root = ownedRoot(temp_);
  auto dir = root / (std::string(folderPrefix) + makeUUID().substr(0, 8));
  fs::create_directory(dir);
  // O_CLOEXEC keeps the descriptor out of programs started from here; an inherited one would hold
  // the flock after this process ended, and the folder would never look stale.
  int fd = ::open((dir / ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0 || ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    // Saved first, because close and remove_all may overwrite errno.
    int e = errno;
    if (fd >= 0) ::close(fd);
    std::error_code ec;
    fs::remove_all(dir, ec);
    throw std::system_error(e, std::generic_category(), dir);
  }
  lockFd_ = fd;
  path_ = dir;
  return path_;
}

void ArchiveFolder::sweep(const fs::path& temp) {
  auto root = userRoot(temp);
  struct stat st{};
  if (::lstat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid()) return;
  std::error_code ec;
  for (auto& entry : fs::directory_iterator(root, ec)) {
    auto name = entry.path().filename().string();
    // rfind with position 0 is a prefix test. Entries of other names, plain files and links are
    // left alone.
    if (name.rfind(folderPrefix, 0) != 0 || !entry.is_directory(ec) || entry.is_symlink(ec)) continue;
    int fd = ::open((entry.path() / ".lock").c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
    // A folder whose lock is free belongs to a run that has ended.
    bool stale = fd < 0 || ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    if (stale) fs::remove_all(entry.path(), ec);
    if (fd >= 0) ::close(fd);
  }
}

// The sweep runs before this process has a folder of its own, since path() creates that lazily.
PhoneOutbox::PhoneOutbox(fs::path temp) : archives_(temp) { ArchiveFolder::sweep(temp); }

void PhoneOutbox::makeZip(const std::vector<ScannedFile>& entries, const fs::path& archive,
                          const std::function<void(double)>& progress) {
  int err = 0;
  zip_t* z = zip_open(archive.c_str(), ZIP_CREATE | ZIP_EXCL, &err);
  if (!z) throw AppError(N_("打包到手机失败"));
  auto fail = [&]() {
    zip_discard(z);
    removeQuietly(archive);
    throw AppError(N_("打包到手机失败"));
  };
  std::set<std::string> taken;
  for (auto& e : entries) {
    // Two picked files of one name would clash in the archive: the second gets " (n)".
    std::string name = e.relative;
    if (taken.count(name)) {
      auto slash = name.rfind('/');
      std::string dir = slash == std::string::npos ? "" : name.substr(0, slash + 1);
      std::string file = slash == std::string::npos ? name : name.substr(slash + 1);
      auto dot = file.rfind('.');
      std::string base = dot == std::string::npos || dot == 0 ? file : file.substr(0, dot);
      std::string ext = dot == std::string::npos || dot == 0 ? "" : file.substr(dot);
      for (int n = 1; taken.count(name); ++n) name = dir + base + " (" + std::to_string(n) + ")" + ext;
    }
    taken.insert(name);
    zip_source_t* src = zip_source_file(z, e.url.c_str(), 0, -1);
    if (!src) fail();
    zip_int64_t index = zip_file_add(z, name.c_str(), src, ZIP_FL_ENC_GUESS);
    if (index < 0) {
      zip_source_free(src);
      fail();
    }
    if (alreadyCompressed(name)) zip_set_file_compression(z, zip_uint64_t(index), ZIP_CM_STORE, 0);
    if (e.modified > 0) zip_file_set_mtime(z, zip_uint64_t(index), time_t(e.modified), 0);
  }
  if (progress) {
    zip_register_progress_callback_with_state(
        z, 0.01, [](zip_t*, double p, void* ud) { (*static_cast<const std::function<void(double)>*>(ud))(p); },
        nullptr, const_cast<std::function<void(double)>*>(&progress));
  }
  if (zip_close(z) != 0) fail();
}

PhoneJob PhoneOutbox::enqueue(const std::vector<fs::path>& urls, const std::function<void(double)>& progress) {
  auto entries = FileScanner::collect(urls);
  std::string session = makeUUID();
  if (entries.size() == 1) {
    auto& e = entries[0];
    auto slash = e.relative.rfind('/');
    std::string name = slash == std::string::npos ? e.relative : e.relative.substr(slash + 1);
    {
      std::lock_guard<std::mutex> g(lock_);
      files_.push_back({makeUUID(), session, name, e.url, e.size, false, ""});
    }
    return {session, name, e.size, 1, e.url.string()};
  }
  auto archive = archives_.path() / (verbatim("Tessora文件-") + makeUUID().substr(0, 8) + ".zip");
  makeZip(entries, archive, progress);
  std::error_code ec;
  uint64_t size = fs::file_size(archive, ec);
  if (ec) size = 0;
  {
    std::lock_guard<std::mutex> g(lock_);
    files_.push_back({makeUUID(), session, std::string(archiveName), archive, size, true, ""});
  }
  return {session, wireTextN("{0} 个文件", "{0} 个文件", entries.size()), size, int(entries.size()), archive.string()};
}

void PhoneOutbox::enqueueText(std::string_view text) {
  auto white = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!text.empty() && white(text.front())) text.remove_prefix(1);
  while (!text.empty() && white(text.back())) text.remove_suffix(1);
  if (text.empty()) return;
  std::lock_guard<std::mutex> g(lock_);
  texts_.push_back({makeUUID(), std::string(text)});
  // Oldest first out: with 51 texts, the range to erase is just the first one.
  if (texts_.size() > maxTexts) texts_.erase(texts_.begin(), texts_.end() - maxTexts);
}

void PhoneOutbox::enqueueSaved(const fs::path& url, const std::string& from) {
  std::error_code ec;
  uint64_t size = fs::file_size(url, ec);
  if (ec) size = 0;
  std::vector<PhoneOutFile> dropped;
  {
    std::lock_guard<std::mutex> g(lock_);
    files_.push_back({makeUUID(), "", url.filename().string(), url, size, false, from});
    if (files_.size() > maxFiles) {
      auto cut = files_.end() - maxFiles;
      dropped.assign(files_.begin(), cut);
      files_.erase(files_.begin(), cut);
      for (auto& f : dropped) coverage_.erase(f.id);
    }
  }
  for (auto& f : dropped)
    if (f.tempZip) removeQuietly(f.path);
}

std::optional<PhoneOutFile> PhoneOutbox::file(const std::string& id) const {
  std::lock_guard<std::mutex> g(lock_);
  for (auto& f : files_)
    if (f.id == id) return f;
  return std::nullopt;
}

// Returns copies, so callers work on them without the lock. A phone passes its own id to leave out
// what it uploaded itself; an empty id filters nothing, and texts are never filtered.
std::pair<std::vector<PhoneOutFile>, std::vector<PhoneText>> PhoneOutbox::snapshot(const std::string& excluding) const {
  std::lock_guard<std::mutex> g(lock_);
  std::vector<PhoneOutFile> files;
  for (auto& f : files_)
    if (excluding.empty() || f.fromId != excluding) files.push_back(f);
  return {files, texts_};
}

void PhoneOutbox::cancel(const std::string& session) {
  std::vector<PhoneOutFile> removed;
  {
    std::lock_guard<std::mutex> g(lock_);
    auto keep = std::stable_partition(files_.begin(), files_.end(),
                                      [&](const PhoneOutFile& f) { return f.sessionId != session; });
    removed.assign(keep, files_.end());
    files_.erase(keep, files_.end());
    for (auto& f : removed) coverage_.erase(f.id);
  }
  for (auto& f : removed)
    if (f.tempZip) removeQuietly(f.path);
}

std::optional<std::string> PhoneOutbox::markDownloaded(const std::string& id) {
  std::lock_guard<std::mutex> g(lock_);
  return reportLocked(id);
}

std::optional<std::string> PhoneOutbox::reportLocked(const std::string& id) {
  for (auto& f : files_) {
    if (f.id != id) continue;
    if (!f.fromId.empty() || notified_.count(id)) return std::nullopt;
    notified_.insert(id);
    coverage_.erase(id);
    return f.sessionId;
  }
  return std::nullopt;
}

std::optional<std::string> PhoneOutbox::markDelivered(const std::string& id, const std::string& version,
                                                      uint64_t first, uint64_t length, uint64_t total, bool cut,
                                                      const std::string& downloader) {
  std::lock_guard<std::mutex> g(lock_);
  if (first == 0 && length == total && !cut) return reportLocked(id);
  auto it = std::find_if(files_.begin(), files_.end(), [&](const PhoneOutFile& f) { return f.id == id; });
  if (it == files_.end() || !it->fromId.empty() || notified_.count(id) || length == 0 ||
      length > total || first > total - length)
    return std::nullopt;
  auto& browsers = coverage_[id];
  if (!browsers.count(downloader) && browsers.size() >= maxDownloaders) return std::nullopt;
  auto& cover = browsers[downloader];
  // Parts of an older version say nothing about this one.
  if (cover.version != version) cover = {version, {}};
  auto& runs = cover.runs;
  uint64_t begin = first, end = first + length;
  auto pos = std::lower_bound(runs.begin(), runs.end(), std::make_pair(begin, end));
  if (pos != runs.begin() && std::prev(pos)->second >= begin) --pos;
  auto last = pos;
  while (last != runs.end() && last->first <= end) {
    begin = std::min(begin, last->first);
    end = std::max(end, last->second);
    ++last;
  }
  if (pos == last && runs.size() >= maxRuns) return std::nullopt;
  pos = runs.erase(pos, last);
  runs.insert(pos, {begin, end});
  if (!cut && runs.size() == 1 && runs[0].first == 0 && runs[0].second == total) return reportLocked(id);
  return std::nullopt;
}

std::string PhoneOutbox::shownName(const PhoneOutFile& f, Language l) {
  // The archive's name is ours, not the user's: it follows the browser's language.
  return f.tempZip && f.name == archiveName ? textIn(l, archiveName) : f.name;
}

std::string PhoneOutbox::outboxJSON(const std::string& excluding, Language l) const {
  auto [files, texts] = snapshot(excluding);
  std::string out = "{\"files\":[";
  for (size_t i = 0; i < files.size(); ++i) {
    auto& f = files[i];
    if (i) out += ',';
    out += "{\"id\":" + http::jsonString(f.id) + ",\"name\":" + http::jsonString(shownName(f, l)) +
           ",\"size\":" + std::to_string(f.size) + ",\"phone\":" + (f.fromId.empty() ? "false" : "true") + "}";
  }
  out += "],\"messages\":[";
  for (size_t i = 0; i < texts.size(); ++i) {
    if (i) out += ',';
    out += "{\"id\":" + http::jsonString(texts[i].id) + ",\"text\":" + http::jsonString(texts[i].text) + "}";
  }
  out += "]}";
  return out;
}

std::string PhoneOutbox::infoJSON(std::string_view name) { return "{\"name\":" + http::jsonString(name) + "}"; }

}  // namespace tessora
