// The error types that travel through the system: AppError (one user-facing
// Chinese message and the code that decides what happens next), WireError
// (protocol decoding) and JsonError (a control message or packet the JSON
// reader refused).
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <system_error>

namespace tessora {

// The program's own failures, by what a caller does about them. Behaviour
// switches on these, never on a message: a message may carry a remote
// peer's words.
enum class Errc {
  failed = 1,        // final; the message says why
  connectTimeout,    // the peer did not answer the connect in time
  connectCancelled,  // the connect was cancelled here
  disconnected,      // the peer closed the connection
  readTimeout,       // the peer went silent
  handshakeFailed,   // the peer answered the hello with something else
  dataChannel,       // a data connection broke its rules
  peerRejected,      // the peer said no; the message is its reason
  peerCancelled,     // the receiving user cancelled
  retryLater,        // the receiver lacks chunks or the session: offer again
  checksumFailed,    // a chunk kept arriving damaged
  notTessora,        // the peer does not speak this protocol (or an old version of it)
  protocolError,     // the peer broke the protocol
  tooMany,           // a bound on what a caller may hold was reached
  localFile,         // a file here could not be read, written or made
  peerBusy,          // the receiver's user has another offer before them: offer again later
  identityFailed,    // the peer's device proof did not verify
  identityChanged,   // the peer is not the device pinned for its id
};

const std::error_category& errorCategory();
std::error_code make_error_code(Errc e);
// The text shown for a code that comes without words of its own.
std::string defaultText(Errc e);

class AppError : public std::runtime_error {
 public:
  explicit AppError(const std::string& message) : AppError(Errc::failed, message) {}
  explicit AppError(Errc code) : AppError(code, defaultText(code)) {}
  AppError(Errc code, const std::string& message) : std::runtime_error(message), code_(code) {}
  std::string message() const { return what(); }
  std::string description() const { return what(); }
  Errc errc() const { return code_; }
  std::error_code code() const { return make_error_code(code_); }

 private:
  Errc code_;
};

class WireError : public std::exception {
 public:
  enum class Case {
    unsupportedVersion,
    unknownKind,
    payloadTooLarge,
    protocolViolation,
    truncatedHeader,
    badMagic,
    truncatedChunk,
    truncatedAck,
    disconnected,
    timeout,
  };

  static WireError unsupportedVersion(uint8_t v) { return WireError(Case::unsupportedVersion, v, {}); }
  static WireError unknownKind(uint8_t k) { return WireError(Case::unknownKind, k, {}); }
  static WireError payloadTooLarge(int64_t n) { return WireError(Case::payloadTooLarge, n, {}); }
  static WireError protocolViolation(std::string m) { return WireError(Case::protocolViolation, 0, std::move(m)); }
  static WireError truncatedHeader() { return WireError(Case::truncatedHeader, 0, {}); }
  static WireError badMagic() { return WireError(Case::badMagic, 0, {}); }
  static WireError truncatedChunk() { return WireError(Case::truncatedChunk, 0, {}); }
  static WireError truncatedAck() { return WireError(Case::truncatedAck, 0, {}); }
  static WireError disconnected() { return WireError(Case::disconnected, 0, {}); }
  static WireError timeout() { return WireError(Case::timeout, 0, {}); }

  Case kind() const { return case_; }
  int64_t value() const { return value_; }
  const std::string& message() const { return message_; }
  const std::string& description() const { return description_; }
  const char* what() const noexcept override { return description_.c_str(); }

  bool operator==(const WireError& o) const {
    return case_ == o.case_ && value_ == o.value_ && message_ == o.message_;
  }

 private:
  WireError(Case c, int64_t v, std::string m);

  Case case_;
  int64_t value_;
  std::string message_;
  std::string description_;
};

// A JSON text the reader refused: malformed, missing `t`, or a value of the
// wrong type. Deliberately not a WireError.
class JsonError : public std::runtime_error {
 public:
  explicit JsonError(const std::string& m) : std::runtime_error(m) {}
};

}  // namespace tessora

template <>
struct std::is_error_code_enum<tessora::Errc> : std::true_type {};
