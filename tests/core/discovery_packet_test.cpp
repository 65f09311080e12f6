/*
 * Pins the JSON form of discovery packets: the text encode writes, and the input decode accepts or
 * answers with an empty optional. The local decode helper turns text into bytes first, so cases
 * can be written as plain JSON. One case compares whole strings, so key order and spacing count
 * there too.
 */
#include "core/discovery_packet.h"

#include <gtest/gtest.h>

namespace tessora {
namespace {

std::optional<DiscoveryPacket> decode(const std::string& s) { return DiscoveryPacket::decode(bytesOf(s)); }

TEST(DiscoveryPacket, RoundTripWithoutOptionalKeys) {
  DiscoveryPacket p(1, "id1", "客厅电脑", 41789, 41788, "macOS");
  auto json = stringOf(*p.encode());
  EXPECT_EQ(json, R"({"v":1,"id":"id1","name":"客厅电脑","port":41789,"httpPort":41788,"os":"macOS"})");
  EXPECT_EQ(decode(json), p);
  DiscoveryPacket claim(1, "a", "b", 1, 2, "Linux", true, "192.168.1.9");
  EXPECT_EQ(decode(stringOf(*claim.encode())), claim);
}

TEST(DiscoveryPacket, ReplyFalseIsNotWrittenButIsKeptWhenRead) {
  DiscoveryPacket p(1, "a", "b", 1, 2, "Linux", false);
  // An absent reply and a false one write the same JSON, so false does not survive a round trip.
  EXPECT_EQ(stringOf(*p.encode()).find("reply"), std::string::npos);
  auto d = decode(R"({"v":1,"id":"a","name":"b","port":1,"httpPort":2,"os":"x","reply":false})");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->reply, std::optional<bool>(false));
}

TEST(DiscoveryPacket, TolerantAndStrictCases) {
  EXPECT_TRUE(decode(R"({"v":2,"id":"a","name":"b","port":1,"httpPort":2,"os":"x","new":{"k":1}})"));
  // Each entry breaks one rule: a missing or null os, a port above 65535, a value of the wrong
  // type, data after the object, a cut-off object, or no JSON at all.
  const char* absent[] = {
      R"({"v":1,"id":"a","name":"b","port":1,"httpPort":2})",
      R"({"v":1,"id":"a","name":"b","port":1,"httpPort":2,"os":null})",
      R"({"v":1,"id":"a","name":"b","port":70000,"httpPort":2,"os":"x"})",
      R"({"v":1,"id":"a","name":"b","port":"1","httpPort":2,"os":"x"})",
      R"({"v":1,"id":"a","name":"b","port":1,"httpPort":2,"os":"x","reply":"yes"})",
      R"({"v":1,"id":"a","name":"b","port":1,"httpPort":2,"os":"x"}{"v":1})",
      R"({"v":1,"id":"a","name":"b","port":1,"httpPort":2,"os":"x"} junk)",
      R"({"v":1,"id":"a","name":"b","port":1,"httpPort)",
      "not json",
      "",
  };
  for (const char* s : absent) EXPECT_FALSE(decode(s)) << s;
}

}  // namespace
}  // namespace tessora
