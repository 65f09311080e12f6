// The uploads that come in pieces (tus 1.0): each knows how many of its bytes
// are on disk, in a working file of the receive folder, and becomes a file
// only when every byte is there. The registry holds them by an unguessable
// id, each for the browser (and store code) that made it, bounded per
// browser, per address, per code and in all; one untouched for the idle
// time goes with its working file. A finished one is remembered for as long
// (a client whose last answer was lost asks again and is told it is done,
// instead of sending the file twice).
//
// Threads: any. The registry's map and every upload's `busy`, `ended` and
// `touched` sit under its mutex; the working file and the quota belong to
// whoever holds the upload busy (one PATCH), or to whoever removed it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "web/upload_file.h"
#include "web/upload_room.h"

namespace tessora {

// Whose an upload is: the browser's upload cookie, and the store code it
// came through (empty for phones). `address` (IPv6: its /64) only counts:
// a customer's uploads per address, and who holds the most when all is full.
struct UploadOwner {
  std::string who;
  std::string group;
  std::string address;
};

struct ResumableUpload {
  std::string id;
  UploadOwner owner;
  std::filesystem::path folder;
  std::string relative;  // cleaned, inside `folder`
  std::string from;      // the phone id (phones only)
  uint64_t length = 0;
  std::unique_ptr<UploadQuota> quota;  // the store code's, or none
  UploadFile file;
  std::atomic<uint64_t> offset{0};  // bytes on disk; read by HEAD while a PATCH runs
  // Under the registry's mutex.
  bool busy = false;
  std::atomic<bool> finished{false};  // read by HEAD without the mutex
  std::chrono::steady_clock::time_point touched{};
  // Set, under the mutex, when it is taken out while busy: the PATCH stops and lets it go.
  std::atomic<bool> ended{false};

  // Its working file and its share of the code's bytes go; once, by whoever took it out.
  void abandon();
};

struct ResumableLimits {
  size_t perBrowser = 8;
  size_t perAddress = 16;  // customers of store codes
  size_t perCode = 32;
  size_t phones = 64;
  size_t all = 160;  // each holds a descriptor
  size_t finishedKept = 256;
  std::chrono::steady_clock::duration idle = std::chrono::minutes(30);
};

class ResumableUploads {
 public:
  using Limits = ResumableLimits;
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  explicit ResumableUploads(Clock clock = {}, Limits limits = {});
  ~ResumableUploads();

  std::chrono::steady_clock::time_point now() const { return clock_(); }
  std::chrono::steady_clock::duration idle() const { return limits_.idle; }
  // When the upload goes if nothing touches it, as a wall-clock time.
  std::chrono::system_clock::time_point expires(const ResumableUpload& u);

  // Gives the upload a fresh id and keeps it; nullptr when the table is
  // full for its owner. A browser at its own limit loses its oldest idle
  // upload instead (its page moved on from it); a full table takes one from
  // the address that holds the most idle ones, if it holds more than this one's.
  std::shared_ptr<ResumableUpload> add(std::unique_ptr<ResumableUpload> upload);
  // The owner's upload (finished ones too); nullptr for anyone else's.
  std::shared_ptr<ResumableUpload> find(std::string_view id, const UploadOwner& owner);

  enum class Begin { ok, moved, busy, gone };
  // One PATCH at a time, at the offset on disk.
  Begin begin(const std::shared_ptr<ResumableUpload>& u, uint64_t offset);
  // The PATCH is over: touched now; a whole upload is marked finished. False
  // when it was taken out meanwhile (the caller then abandons it).
  bool end(const std::shared_ptr<ResumableUpload>& u, bool whole);
  // The saved file went wrong after all: forget the upload.
  void forget(const std::shared_ptr<ResumableUpload>& u);
  // DELETE: false when the owner has no such upload.
  bool remove(std::string_view id, const UploadOwner& owner);
  // Uploads untouched for the idle time, and those whose store code ended.
  void sweep();
  void endGroup(const std::string& group);
  size_t unfinished();

 private:
  using Map = std::map<std::string, std::shared_ptr<ResumableUpload>, std::less<>>;
  // Under the mutex: takes `it` out; the returned upload must be abandoned by the caller.
  std::shared_ptr<ResumableUpload> takeOutLocked(Map::iterator it);
  void dropFinishedLocked();
  static void letGo(std::vector<std::shared_ptr<ResumableUpload>>& gone);

  Clock clock_;
  Limits limits_;
  std::mutex mutex_;
  Map uploads_;
};

namespace tus {

constexpr std::string_view version = "1.0.0";
constexpr std::string_view extensions = "creation,expiration,termination";
constexpr uint64_t maxSize = uint64_t(1) << 40;
constexpr std::string_view pieceType = "application/offset+octet-stream";
// The browser's own key for its uploads.
constexpr std::string_view cookieName = "tessora_up";

// "key base64,key base64": the decoded values; nothing when malformed.
std::optional<std::map<std::string, std::string>> parseMetadata(std::string_view header);
// A decimal count without sign or spaces.
std::optional<uint64_t> parseCount(std::string_view text);
// RFC 9110's IMF-fixdate.
std::string httpDate(std::chrono::system_clock::time_point t);
// A fresh cookie value, and whether a sent one is of that form.
std::string newUploaderKey();
bool isUploaderKey(std::string_view key);
// The Set-Cookie line that gives a browser `key`.
std::string cookieLine(std::string_view key);
// The request's upload cookie, or empty.
std::string uploaderOf(const std::map<std::string, std::string>& headers);

}  // namespace tus

}  // namespace tessora
