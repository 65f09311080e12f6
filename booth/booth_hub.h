// The live store codes of one counter: expiring sessions with a four-digit
// PIN and a private token, the admission check for customers (wrong PINs
// lock the guessing address for every code of this counter; too many in all
// on one code retire it), the bytes each code may still take, and the files
// each session received. Shared by the main thread (open, adopt, close) and
// the gateway's connections (info, uploads, files); one mutex guards it.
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
#include <vector>

#include "web/http_gateway.h"
#include "web/pin_guard.h"
#include "web/upload_room.h"

namespace tessora {

struct StoreFile {
  std::string id;
  std::string name;
  int64_t size = 0;
  std::string path;
  double at = 0;
  bool operator==(const StoreFile&) const = default;
};

struct StoreSession {
  std::string id;
  std::string pin;
  std::string token;
  std::string name;
  std::string url;
  bool remote = false;
  double expires = 0;
  std::vector<StoreFile> files;
  bool operator==(const StoreSession&) const = default;
};

struct BoothConfig {
  std::filesystem::path tempFolder;                   // default: the system temporary folder
  std::function<double()> clock;                      // seconds since 1970; default: the wall clock
  double lifetime = 7200;
  // Wrong PINs: this many from one address (IPv6: one /64) lock that
  // address out of every code for `lockout` seconds, twice as long each
  // further time (up to 2^maxDoublings); this many in all on one code, from
  // addresses not locked, retire it: from then on it lets in only the
  // addresses it already admitted, for at most `retiredLife` seconds.
  int wrongPerAddress = 5;
  int wrongPerSession = 50;
  double lockout = 600;
  int maxDoublings = 4;
  double retiredLife = 600;
  // Address groups remembered; guesses from more count against the code only.
  size_t maxGroups = 4096;
};

// A code's bytes: saved files and uploads under way.
struct CodeBytes {
  int64_t saved = 0;
  uint64_t underWay = 0;
  bool operator==(const CodeBytes&) const = default;
};

class BoothHub {
 public:
  explicit BoothHub(BoothConfig config = {});
  ~BoothHub();

  StoreSession open(const std::string& name, const std::string& publicBase);
  void adopt(const StoreSession& session);
  // What a customer's request meets; the store page words each one.
  enum class Admission { admitted, unknown, noPin, wrongPin, locked, retired };
  struct Verdict {
    Admission admission = Admission::unknown;
    std::string name;        // admitted: the session's name
    double lockedFor = 0;    // locked: seconds left
  };
  // Whether `pin` admits `client` (an address; empty for checks that come
  // from this computer itself). Every PIN given is counted; only a request
  // that gives none is not (it cannot be right), and it is told to ask.
  Verdict admit(const std::string& id, const std::string& pin, const std::string& client = "");
  // The session's name when admitted.
  std::optional<std::string> info(const std::string& id, const std::string& pin, const std::string& client = "");
  // The customer's words for a refusal, in the language of their browser.
  static std::string refusalText(const Verdict& v, Language l = Language::zh);
  // Codes opened or adopted from now on take at most this many bytes.
  void setCodeByteLimit(int64_t bytes);
  // Runs (on the guessing connection's thread, outside the lock) once for
  // each code that wrong PINs retired.
  void setOnRetired(std::function<void(const std::string& id)> fn);
  bool isRetired(const std::string& id);
  // Runs (outside the lock, on the thread that ended it) once for each code
  // that was closed or expired: its unfinished uploads end with it.
  void setOnEnded(std::function<void(const std::string& id)> fn);
  // Closes every code that guessing retired (their customers too).
  void closeRetired();
  std::optional<CodeBytes> bytes(const std::string& id);
  // The count an upload for code `id` takes its bytes from.
  std::unique_ptr<UploadQuota> quota(const std::string& id);
  // Wrong PINs are counted per this: the address, or for IPv6 its /64.
  static std::string addressGroup(const std::string& address);
  void noteLocalFile(const std::string& id, const std::filesystem::path& url);
  void close(const std::string& id, const std::string& token);
  std::optional<StoreSession> session(const std::string& id);

  static std::string trimSlash(std::string_view text);
  // Letters and digits only, at most 64: safe in a path and a URL.
  static bool isPlainId(std::string_view id);
  static std::filesystem::path scratchFolder(const std::filesystem::path& temp, const std::string& id);

  // The store page, the info answer and customer uploads, for the gateway
  // to serve, and the hook that files each saved upload under its code.
  static GatewayHooks gatewayHooks(const std::shared_ptr<BoothHub>& hub);

 private:
  // Held by the code and by its uploads: the limit holds after the code is swept.
  struct Counts {
    int64_t bytes = 0;
    int64_t limit = 0;
    uint64_t underWay = 0;
    bool closed = false;
  };
  struct Live {
    StoreSession session;
    std::filesystem::path dir;
    bool closed = false;
    std::shared_ptr<Counts> counts = std::make_shared<Counts>();
    int wrong = 0;  // from addresses not locked
    bool retired = false;
    std::set<std::string> admitted;  // addresses, whole
  };
  class CodeQuota;
  void sweep();
  void tellEnded(const std::vector<std::string>& ids);
  double now() const;
  void closeLocked(Live& live, std::vector<std::filesystem::path>& dirs);

  BoothConfig config_;
  std::mutex lock_;
  std::map<std::string, Live> items_;
  PinGuard guard_;  // wrong PINs by address group, across codes
  int64_t codeByteLimit_;
  std::function<void(const std::string&)> onRetired_;
  std::function<void(const std::string&)> onEnded_;
};

}  // namespace tessora
