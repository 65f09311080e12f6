// Typed control messages and their flat JSON envelope (key `t` names the type).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/bytes.h"
#include "core/chunk_plan.h"

namespace tessora {

struct FileOffer {
  int64_t index = 0;
  std::string relativePath;
  uint64_t size = 0;
  double modified = 0;

  ChunkPlan plan() const { return ChunkPlan::plan(size); }
  bool operator==(const FileOffer&) const = default;
};

struct Hello {
  std::string deviceId;
  std::string name;
  uint16_t port = 0;
  uint16_t httpPort = 0;
  std::string os;
  std::string appVersion;
  std::optional<std::string> pin;
  // Sent in helloOk by a receiver that answers `finish` with `finish` once
  // the files are saved; peers without it just close the connection.
  bool confirmsFinish = false;
  // The sender's device key (Base64 of 32 bytes) and its Ed25519 signature
  // over this connection's handshake; peers without keys send neither.
  std::optional<std::string> publicKey;
  std::optional<std::string> signature;
  bool operator==(const Hello&) const = default;
};

struct Offer {
  std::string sessionId;
  std::string token;
  std::vector<FileOffer> files;
  bool operator==(const Offer&) const = default;
};

struct OfferReply {
  std::string sessionId;
  bool accepted = false;
  std::vector<std::string> saveNames;
  std::vector<std::string> resumeBits;
  bool operator==(const OfferReply&) const = default;
};

struct Reject {
  std::string sessionId;
  std::string reason;
  // The receiver cannot take it now (another offer waits for its user):
  // the sender keeps the send and offers it again later.
  bool retryLater = false;
  bool operator==(const Reject&) const = default;
};

struct Join {
  std::string sessionId;
  std::string token;
  int64_t workerId = 0;
  bool operator==(const Join&) const = default;
};

struct Finish {
  std::string sessionId;
  bool operator==(const Finish&) const = default;
};

struct Cancel {
  std::string sessionId;
  std::string reason;
  bool operator==(const Cancel&) const = default;
};

struct TextPayload {
  std::string sessionId;
  std::string body;
  bool operator==(const TextPayload&) const = default;
};

class ControlMessage {
 public:
  enum class Type { hello, helloOk, offer, offerReply, reject, join, finish, cancel, text };
  using Payload = std::variant<Hello, Offer, OfferReply, Reject, Join, Finish, Cancel, TextPayload>;

  static ControlMessage hello(Hello h) { return {Type::hello, std::move(h)}; }
  static ControlMessage helloOk(Hello h) { return {Type::helloOk, std::move(h)}; }
  static ControlMessage offer(Offer o) { return {Type::offer, std::move(o)}; }
  static ControlMessage offerReply(OfferReply r) { return {Type::offerReply, std::move(r)}; }
  static ControlMessage reject(Reject r) { return {Type::reject, std::move(r)}; }
  static ControlMessage join(Join j) { return {Type::join, std::move(j)}; }
  static ControlMessage finish(Finish f) { return {Type::finish, std::move(f)}; }
  static ControlMessage cancel(Cancel c) { return {Type::cancel, std::move(c)}; }
  static ControlMessage text(TextPayload t) { return {Type::text, std::move(t)}; }

  Type type() const { return type_; }
  const Payload& payload() const { return payload_; }
  template <class T>
  const T& as() const { return std::get<T>(payload_); }
  template <class T>
  const T* get() const { return std::get_if<T>(&payload_); }

  // Compact UTF-8 JSON; throws JsonError if a text is not valid UTF-8.
  Bytes encodeJSON() const;
  // Throws JsonError (reader refused) or WireError::protocolViolation.
  static ControlMessage decodeJSON(ByteView bytes);

  bool operator==(const ControlMessage&) const = default;

 private:
  ControlMessage(Type t, Payload p) : type_(t), payload_(std::move(p)) {}
  Type type_;
  Payload payload_;
};

const char* typeName(ControlMessage::Type t);

}  // namespace tessora
