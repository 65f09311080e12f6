#include "transfer/file_scanner.h"

#include <sys/stat.h>

#include <system_error>

#include "core/errors.h"
#include "core/names.h"
#include "core/language.h"

namespace tessora {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void tooMany() { throw AppError(N_("一次最多发送 2 万个文件，请拆开再传")); }

double modifiedSeconds(const struct stat& st) {
  return double(st.st_mtim.tv_sec) + double(st.st_mtim.tv_nsec) / 1e9;
}

struct stat statOrThrow(const fs::path& p, bool follow) {
  struct stat st;
  int rc = follow ? ::stat(p.c_str(), &st) : ::lstat(p.c_str(), &st);
  if (rc != 0) throw fs::filesystem_error(N_("无法读取文件信息"), p, std::error_code(errno, std::generic_category()));
  return st;
}

void collectFolder(const fs::path& folder, std::vector<ScannedFile>& out) {
  fs::path base = folder.lexically_normal();
  if (base.has_filename() == false) base = base.parent_path();
  std::string name = base.filename().string();
  // Entries come as the folder's path as given, a slash, and the rest.
  const std::string& prefix = folder.native();
  std::error_code ec;
  fs::recursive_directory_iterator it(folder, fs::directory_options::none, ec), end;
  if (ec) return;  // a folder that cannot be listed contributes nothing
  for (; it != end; it.increment(ec)) {
    if (ec) throw fs::filesystem_error(N_("无法读取文件夹"), folder, ec);
    const auto& entry = it->path();
    if (entry.filename().string().rfind('.', 0) == 0) {
      if (it->is_directory(ec) && !it->is_symlink(ec)) it.disable_recursion_pending();
      continue;
    }
    auto st = statOrThrow(entry, false);
    if (!S_ISREG(st.st_mode)) continue;  // folders, links, devices
    const std::string& path = entry.native();
    std::string leaf;
    std::string_view part(path);
    if (part.compare(0, prefix.size(), prefix) == 0) {
      part.remove_prefix(prefix.size());
      while (!part.empty() && part.front() == '/') part.remove_prefix(1);
    } else {
      leaf = entry.filename().string();
      part = leaf;
    }
    auto relative = PathGuard::sanitizeRelativePath(name + "/" + std::string(part));
    if (!relative) continue;
    if (out.size() == FileScanner::maxFiles) tooMany();
    out.push_back({entry, *relative, uint64_t(st.st_size), modifiedSeconds(st)});
  }
}

}  // namespace

std::vector<ScannedFile> FileScanner::collect(const std::vector<fs::path>& urls) {
  std::vector<ScannedFile> out;
  for (const auto& url : urls) {
    std::error_code ec;
    auto status = fs::status(url, ec);  // follows links
    if (ec || !fs::exists(status)) continue;
    if (fs::is_directory(status)) {
      collectFolder(url, out);
      continue;
    }
    auto st = statOrThrow(url, true);
    if (out.size() == maxFiles) tooMany();
    out.push_back({url, PathGuard::sanitizeFileName(url.filename().string()), uint64_t(st.st_size), modifiedSeconds(st)});
  }
  if (out.empty()) throw AppError(N_("没有可发送的文件"));
  return out;
}

}  // namespace tessora
