/*
 * Converts a discovery packet to one JSON object and back, reporting failure as an empty result
 * instead of an exception. Both directions use the same keys, so a key renamed in one must be
 * renamed in the other.
 */
#include "core/discovery_packet.h"

#include "core/json_fields.h"

namespace tessora {

// A false reply is stored as absent, matching encode, which omits the key; a packet built here
// thus equals its decoded copy.
DiscoveryPacket::DiscoveryPacket(int64_t v, std::string id, std::string name, uint16_t port, uint16_t httpPort,
                                 std::string os, bool reply, std::optional<std::string> phoneClaim)
    : v(v),
      id(std::move(id)),
      name(std::move(name)),
      port(port),
      httpPort(httpPort),
      os(std::move(os)),
      reply(reply ? std::optional<bool>(true) : std::nullopt),
      phoneClaim(std::move(phoneClaim)) {}

std::optional<Bytes> DiscoveryPacket::encode() const {
  jsonf::Json j = jsonf::Json::object();
  j["v"] = v;
  j["id"] = id;
  j["name"] = name;
  j["port"] = port;
  j["httpPort"] = httpPort;
  j["os"] = os;
  if (reply.value_or(false)) j["reply"] = true;
  if (phoneClaim) j["phoneClaim"] = *phoneClaim;
  // dump throws when a text, such as the device name, is not valid UTF-8.
  try {
    return bytesOf(jsonf::dump(j));
  } catch (const JsonError&) {
    return std::nullopt;
  }
}

std::optional<DiscoveryPacket> DiscoveryPacket::decode(ByteView bytes) {
  try {
    auto j = jsonf::parseObject(bytes.data(), bytes.size());
    DiscoveryPacket p;
    auto v = jsonf::int64(j, "v");
    auto id = jsonf::str(j, "id");
    auto name = jsonf::str(j, "name");
    auto port = jsonf::port(j, "port");
    auto httpPort = jsonf::port(j, "httpPort");
    auto os = jsonf::str(j, "os");
    p.reply = jsonf::boolean(j, "reply");
    p.phoneClaim = jsonf::str(j, "phoneClaim");
    // Only reply and phoneClaim may be absent; without any other key the whole packet is dropped.
    if (!v || !id || !name || !port || !httpPort || !os) return std::nullopt;
    p.v = *v;
    p.id = *id;
    p.name = *name;
    p.port = *port;
    p.httpPort = *httpPort;
    p.os = *os;
    return p;
  } catch (const JsonError&) {
    return std::nullopt;
  }
}

}  // namespace tessora
