// What waits for phones: files and texts the computer sent them, and files
// other phones uploaded. Used from the main thread (queueing, cancelling)
// and from the gateway's connections (lookups, polls, download marks); one
// mutex serialises all of it. Archives it builds live in a folder of this
// process that goes away with it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/language.h"
#include "transfer/file_scanner.h"

namespace tessora {

struct PhoneOutFile {
  std::string id;
  std::string sessionId;  // empty for files uploaded by phones
  std::string name;
  std::filesystem::path path;
  uint64_t size = 0;
  bool tempZip = false;
  std::string fromId;  // the uploading phone; empty for files sent by the computer
  bool operator==(const PhoneOutFile&) const = default;
};

struct PhoneJob {
  std::string sessionId;
  std::string title;
  uint64_t size = 0;
  int count = 0;
  std::string localPath;
};

struct PhoneText {
  std::string id;
  std::string text;
};

// A private folder for this process's archives, under
// $TMPDIR/tessora-<uid>/. A lock held for the process's life tells a later
// run which folders an earlier, ended run left behind. Owns the folder and
// its lock file; made once, then read from any thread.
class ArchiveFolder {
 public:
  explicit ArchiveFolder(std::filesystem::path temp);
  ~ArchiveFolder();
  ArchiveFolder(const ArchiveFolder&) = delete;
  ArchiveFolder& operator=(const ArchiveFolder&) = delete;
  // Creates the folder on first use. Throws a file-system error.
  std::filesystem::path path();
  // Removes the folders of runs that have ended.
  static void sweep(const std::filesystem::path& temp);
  static std::filesystem::path userRoot(const std::filesystem::path& temp);

 private:
  std::filesystem::path temp_;
  std::filesystem::path path_;
  int lockFd_ = -1;
  std::mutex mutex_;
};

// Owns the queued jobs, texts and phone uploads, and the archive folder;
// main thread and gateway connections alike, under one mutex.
class PhoneOutbox {
 public:
  static constexpr size_t maxFiles = 40;
  static constexpr size_t maxTexts = 50;
  static constexpr std::string_view archiveName = N_("Tessora文件.zip");

  // `temp` is the system temporary folder; archives of ended runs there are removed now.
  explicit PhoneOutbox(std::filesystem::path temp);

  // Queues files and folders picked on the computer. Slow for big folders:
  // call it off the main thread. `progress` gets 0..1 while an archive is packed.
  PhoneJob enqueue(const std::vector<std::filesystem::path>& urls,
                   const std::function<void(double)>& progress = {});
  void enqueueText(std::string_view text);
  void enqueueSaved(const std::filesystem::path& url, const std::string& from);
  std::optional<PhoneOutFile> file(const std::string& id) const;
  std::pair<std::vector<PhoneOutFile>, std::vector<PhoneText>> snapshot(const std::string& excluding) const;
  void cancel(const std::string& session);
  // The whole file reached a phone: the job's session the first time, else nothing.
  std::optional<std::string> markDownloaded(const std::string& id);
  // Bytes [first, first + length) of the version `version` of a `total`-byte
  // file reached the browser `downloader` (its upload key; "" for none):
  // once one browser's parts cover the whole of one version, the same as
  // markDownloaded. Parts of two browsers never add up: neither has the file.
  // A part of a cut answer (`cut`) only adds to what a later answer
  // completes: a phone's kernel takes bytes its browser may never read.
  std::optional<std::string> markDelivered(const std::string& id, const std::string& version, uint64_t first,
                                           uint64_t length, uint64_t total, bool cut = false,
                                           const std::string& downloader = "");
  // A file's parts are kept as this many runs at most, for at most so many
  // browsers; a phone that asks for more scattered pieces, or a browser past
  // the others, gets no credit for the extra ones.
  static constexpr size_t maxRuns = 64;
  static constexpr size_t maxDownloaders = 16;

  // Names and texts as a browser asking for `l` is shown them.
  std::string outboxJSON(const std::string& excluding, Language l = Language::zh) const;
  static std::string shownName(const PhoneOutFile& f, Language l);
  static std::string infoJSON(std::string_view name);

  // Packs the scanned files into a ZIP at `archive` under their relative
  // paths; media that is compressed already is stored as is.
  static void makeZip(const std::vector<ScannedFile>& entries, const std::filesystem::path& archive,
                      const std::function<void(double)>& progress = {});

 private:
  mutable std::mutex lock_;
  std::vector<PhoneOutFile> files_;
  std::vector<PhoneText> texts_;
  std::set<std::string> notified_;
  // What phones have received of a computer-sent file not yet reported:
  // sorted, disjoint [begin, end) runs of one version.
  struct Coverage {
    std::string version;
    std::vector<std::pair<uint64_t, uint64_t>> runs;
  };
  // By file id, then by browser.
  std::map<std::string, std::map<std::string, Coverage>> coverage_;
  std::optional<std::string> reportLocked(const std::string& id);
  ArchiveFolder archives_;
};

}  // namespace tessora
