#include "core/control_message.h"

#include "core/errors.h"
#include "core/json_fields.h"
#include "core/language.h"

namespace tessora {

using jsonf::Json;

// These strings are the wire values that decodeJSON compares against, so changing one here alone
// breaks the round trip and older peers.
const char* typeName(ControlMessage::Type t) {
  using T = ControlMessage::Type;
  switch (t) {
    case T::hello: return "hello";
    case T::helloOk: return "helloOk";
    case T::offer: return "offer";
    case T::offerReply: return "offerReply";
    case T::reject: return "reject";
    case T::join: return "join";
    case T::finish: return "finish";
    case T::cancel: return "cancel";
    case T::text: return "text";
  }
  // Reached only by a value outside the enumerators; the switch has no default, which lets the
  // compiler warn about an unhandled new type.
  return "";
}

namespace {

// Every key of the wire object; the reader fills what is present.
struct Envelope {
  std::string t;
  std::optional<std::string> deviceId, name, os, appVersion, pin, publicKey, signature, sessionId, token, reason, body;
  std::optional<uint16_t> port, httpPort;
  std::optional<std::vector<FileOffer>> files;
  std::optional<bool> accepted, confirmsFinish, retryLater;
  std::optional<std::vector<std::string>> saveNames, resumeBits;
  std::optional<int64_t> workerId;
};

FileOffer readFileOffer(const Json& j) {
  if (!j.is_object()) throw JsonError(N_("files 的元素不是对象"));
  auto index = jsonf::int64(j, "index");
  auto path = jsonf::str(j, "relativePath");
  auto size = jsonf::uint64(j, "size");
  auto modified = jsonf::number(j, "modified");
  if (!index || !path || !size || !modified) throw JsonError(N_("文件信息缺少字段"));
  return {*index, *path, *size, *modified};
}

Envelope readEnvelope(ByteView bytes) {
  Json j = jsonf::parseObject(bytes.data(), bytes.size());
  Envelope e;
  auto t = jsonf::str(j, "t");
  if (!t) throw JsonError(N_("缺少字段 t"));
  e.t = *t;
  e.deviceId = jsonf::str(j, "deviceId");
  e.name = jsonf::str(j, "name");
  e.port = jsonf::port(j, "port");
  e.httpPort = jsonf::port(j, "httpPort");
  e.os = jsonf::str(j, "os");
  e.appVersion = jsonf::str(j, "appVersion");
  e.pin = jsonf::str(j, "pin");
  e.publicKey = jsonf::str(j, "publicKey");
  e.signature = jsonf::str(j, "signature");
  e.sessionId = jsonf::str(j, "sessionId");
  e.token = jsonf::str(j, "token");
  if (auto f = jsonf::member(j, "files")) {
    if (!f->is_array()) jsonf::typeError("files", N_("数组"));
    std::vector<FileOffer> files;
    files.reserve(f->size());
    for (auto& x : *f) files.push_back(readFileOffer(x));
    e.files = std::move(files);
  }
  e.accepted = jsonf::boolean(j, "accepted");
  e.confirmsFinish = jsonf::boolean(j, "confirmsFinish");
  e.retryLater = jsonf::boolean(j, "retryLater");
  e.saveNames = jsonf::strings(j, "saveNames");
  e.resumeBits = jsonf::strings(j, "resumeBits");
  e.reason = jsonf::str(j, "reason");
  e.workerId = jsonf::int64(j, "workerId");
  e.body = jsonf::str(j, "body");
  return e;
}

// Serves both hello and helloOk. Optional values are left out rather than written as null, and
// confirmsFinish appears only when true, because the decoder reads its absence as false.
void putHello(Json& j, const Hello& h) {
  j["deviceId"] = h.deviceId;
  j["name"] = h.name;
  j["port"] = h.port;
  j["httpPort"] = h.httpPort;
  j["os"] = h.os;
  j["appVersion"] = h.appVersion;
  if (h.pin) j["pin"] = *h.pin;
  if (h.confirmsFinish) j["confirmsFinish"] = true;
  if (h.publicKey) j["publicKey"] = *h.publicKey;
  if (h.signature) j["signature"] = *h.signature;
}

Json fileOfferJson(const FileOffer& f) {
  Json o = Json::object();
  o["index"] = f.index;
  o["relativePath"] = f.relativePath;
  o["size"] = f.size;
  o["modified"] = f.modified;
  return o;
}

}  // namespace

Bytes ControlMessage::encodeJSON() const {
  Json j = Json::object();
  // The name comes from type_, not from the payload, because hello and helloOk carry the same
  // Hello struct and only type_ tells them apart.
  j["t"] = typeName(type_);
  // The chain has no final else: a payload type added to the variant without a branch here would
  // still compile and send nothing but `t`.
  std::visit(
      [&](const auto& p) {
        using P = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<P, Hello>) {
          putHello(j, p);
        } else if constexpr (std::is_same_v<P, Offer>) {
          j["sessionId"] = p.sessionId;
          j["token"] = p.token;
          Json files = Json::array();
          for (auto& f : p.files) files.push_back(fileOfferJson(f));
          j["files"] = std::move(files);
        } else if constexpr (std::is_same_v<P, OfferReply>) {
          j["sessionId"] = p.sessionId;
          j["accepted"] = p.accepted;
          j["saveNames"] = p.saveNames;
          j["resumeBits"] = p.resumeBits;
        } else if constexpr (std::is_same_v<P, Reject> || std::is_same_v<P, Cancel>) {
          j["sessionId"] = p.sessionId;
          j["reason"] = p.reason;
          // Cancel has no retryLater member, so this test must be made at compile time for the
          // shared branch to build.
          if constexpr (std::is_same_v<P, Reject>) {
            if (p.retryLater) j["retryLater"] = true;
          }
        } else if constexpr (std::is_same_v<P, Join>) {
          j["sessionId"] = p.sessionId;
          j["token"] = p.token;
          j["workerId"] = p.workerId;
        } else if constexpr (std::is_same_v<P, Finish>) {
          j["sessionId"] = p.sessionId;
        } else if constexpr (std::is_same_v<P, TextPayload>) {
          j["sessionId"] = p.sessionId;
          j["body"] = p.body;
        }
      },
      payload_);
  return bytesOf(jsonf::dump(j));
}

ControlMessage ControlMessage::decodeJSON(ByteView bytes) {
  Envelope e = readEnvelope(bytes);
  const std::string& t = e.t;
  if (t == "hello" || t == "helloOk") {
    if (!e.deviceId || !e.name || !e.port || !e.httpPort) throw WireError::protocolViolation(N_("握手信息不完整"));
    Hello h{*e.deviceId, *e.name, *e.port, *e.httpPort, e.os.value_or("unknown"), e.appVersion.value_or("0"), e.pin,
            e.confirmsFinish.value_or(false), e.publicKey, e.signature};
    return t == "helloOk" ? helloOk(std::move(h)) : hello(std::move(h));
  }
  if (t == "offer") {
    if (!e.sessionId || !e.token || !e.files) throw WireError::protocolViolation(N_("发送请求不完整"));
    return offer({*e.sessionId, *e.token, std::move(*e.files)});
  }
  if (t == "offerReply") {
    if (!e.sessionId) throw WireError::protocolViolation(N_("回复缺少会话"));
    return offerReply({*e.sessionId, e.accepted.value_or(false), e.saveNames.value_or(std::vector<std::string>{}),
                       e.resumeBits.value_or(std::vector<std::string>{})});
  }
  if (t == "reject") return reject({e.sessionId.value_or(""), e.reason.value_or(N_("已拒绝")), e.retryLater.value_or(false)});
  if (t == "join") {
    if (!e.sessionId || !e.token) throw WireError::protocolViolation(N_("数据通道信息不完整"));
    return join({*e.sessionId, *e.token, e.workerId.value_or(0)});
  }
  if (t == "finish") return finish({e.sessionId.value_or("")});
  if (t == "cancel") return cancel({e.sessionId.value_or(""), e.reason.value_or(N_("已取消"))});
  if (t == "text") return text({e.sessionId.value_or(""), e.body.value_or("")});
  throw WireError::protocolViolation(wireText("未知消息：{0}", t));
}

}  // namespace tessora
