// The error types that travel through the system: AppError (one user-facing
// Chinese message), WireError (protocol decoding) and JsonError (a control
// message or packet the JSON reader refused).
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

namespace tessora {

class AppError : public std::runtime_error {
 public:
  explicit AppError(const std::string& message) : std::runtime_error(message) {}
  std::string message() const { return what(); }
  std::string description() const { return what(); }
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
