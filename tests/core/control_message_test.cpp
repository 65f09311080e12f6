/*
 * Checks the JSON form of the control messages in both directions: exact output text, round trips,
 * defaults for absent keys, and refusals. Two kinds of failure are kept apart. Text that cannot be
 * read as the expected JSON types raises JsonError, while readable JSON that lacks required
 * top-level fields or names an unknown type raises WireError with a message for the user.
 */
#include "core/control_message.h"

#include <gtest/gtest.h>

#include "core/errors.h"

namespace tessora {
namespace {

ControlMessage decode(const std::string& s) { return ControlMessage::decodeJSON(bytesOf(s)); }

// Returns the error text so that callers can compare it exactly. Input that decodes by mistake
// gives "(decoded)", which matches no expected message, and an exception other than WireError
// escapes and fails the test.
std::string protocolError(const std::string& json) {
  try {
    decode(json);
  } catch (const WireError& e) {
    EXPECT_EQ(e.kind(), WireError::Case::protocolViolation);
    return e.description();
  }
  return "(decoded)";
}

// The keys a peer without device keys never sends are left out, and a
// reader without them ignores them: both directions keep working.
TEST(ControlMessage, DeviceProofAndRetryLaterAreOptionalKeys) {
  Hello h{"a", "n", 1, 2, "Linux", "1.0.0", std::nullopt};
  h.publicKey = "cHVi";
  h.signature = "c2ln";
  auto json = stringOf(ControlMessage::helloOk(h).encodeJSON());
  // Besides the values, this pins the order of the two keys and that they are adjacent.
  EXPECT_NE(json.find(R"("publicKey":"cHVi","signature":"c2ln")"), std::string::npos) << json;
  EXPECT_EQ(decode(json).as<Hello>(), h);
  auto plain = decode(R"({"t":"hello","deviceId":"a","name":"n","port":1,"httpPort":2})").as<Hello>();
  EXPECT_FALSE(plain.publicKey);
  EXPECT_FALSE(plain.signature);

  // retryLater is written only when true; the second reject below leaves it unset and its JSON has
  // no such key.
  auto busy = stringOf(ControlMessage::reject({"s", "对方正忙，请稍后再发", true}).encodeJSON());
  EXPECT_EQ(busy, R"({"t":"reject","sessionId":"s","reason":"对方正忙，请稍后再发","retryLater":true})");
  EXPECT_TRUE(decode(busy).as<Reject>().retryLater);
  EXPECT_EQ(stringOf(ControlMessage::reject({"s", "用户拒绝"}).encodeJSON()),
            R"({"t":"reject","sessionId":"s","reason":"用户拒绝"})");
}

// A stranger's text that would take many times its size once parsed is
// refused before parsing; the largest offer the receiver takes still reads.
TEST(ControlMessage, DocumentsTooDeepOrTooManyValuedAreRefusedUnparsed) {
  // The outer object adds one level to the 20 nested arrays.
  std::string deep = R"({"t":"text","body":)" + std::string(20, '[') + std::string(20, ']') + "}";
  EXPECT_THROW(decode(deep), JsonError);
  std::string many = R"({"t":"text","x":[)";
  // The loop adds 250,000 elements and the closing text one more, all at shallow depth, so the
  // number of values alone must trigger the refusal.
  for (int i = 0; i < 250000; ++i) many += "1,";
  many += "1]}";
  EXPECT_THROW(decode(many), JsonError);
  // Brackets and commas inside strings are text, not structure.
  auto quoted = decode(R"({"t":"text","sessionId":"s","body":"[[[[[[[[[[,,,\"]]]"})");
  EXPECT_EQ(quoted.as<TextPayload>().body, "[[[[[[[[[[,,,\"]]]");
  Offer big{"s", "t", {}};
  // Each entry holds four values, so 20,000 files make about 80,000, which has to stay under the
  // value limit.
  for (int i = 0; i < 20000; ++i) big.files.push_back({i, "相册/第" + std::to_string(i) + "张.JPG", 123456, 1.5});
  auto offer = ControlMessage::offer(big);
  EXPECT_EQ(decode(stringOf(offer.encodeJSON())), offer);
}

TEST(ControlMessage, HelloRoundTripWithoutPin) {
  auto hello = ControlMessage::hello({"abc", "测试机", 41789, 41788, "macOS", "1.0.0", std::nullopt});
  auto json = stringOf(hello.encodeJSON());
  // The whole text is compared, so key order matters, and an unset pin must leave no key rather
  // than a null.
  EXPECT_EQ(json,
            R"({"t":"hello","deviceId":"abc","name":"测试机","port":41789,"httpPort":41788,"os":"macOS","appVersion":"1.0.0"})");
  EXPECT_EQ(decode(json), hello);
  auto withPin = ControlMessage::helloOk({"a", "b", 1, 2, "Linux", "1.0.0", "1234"});
  EXPECT_EQ(decode(stringOf(withPin.encodeJSON())), withPin);
}

TEST(ControlMessage, EveryTypeRoundTrips) {
  const ControlMessage messages[] = {
      ControlMessage::offer({"s1", "tok", {{0, "相册/夕阳.JPG", 5000000, 1700000000.25}, {1, "a/b", 0, 0}}}),
      ControlMessage::offerReply({"s1", true, {"夕阳.JPG", "b"}, {"/wI=", "AA=="}}),
      ControlMessage::offerReply({"s2", false, {}, {}}),
      ControlMessage::reject({"s1", "对方拒绝"}),
      ControlMessage::join({"s1", "tok", 3}),
      ControlMessage::finish({"s1"}),
      ControlMessage::cancel({"s1", "已取消"}),
      ControlMessage::text({"s1", "你好 \"world\" /\\"}),
  };
  for (const auto& m : messages) EXPECT_EQ(decode(stringOf(m.encodeJSON())), m) << stringOf(m.encodeJSON());
}

TEST(ControlMessage, WriterLeavesOutOtherKeysButKeepsEmptyLists) {
  EXPECT_EQ(stringOf(ControlMessage::join({"s", "k", 2}).encodeJSON()),
            R"({"t":"join","sessionId":"s","token":"k","workerId":2})");
  // Empty lists are still written as [], unlike unset optional fields, which are dropped.
  EXPECT_EQ(stringOf(ControlMessage::offerReply({"s", false, {}, {}}).encodeJSON()),
            R"({"t":"offerReply","sessionId":"s","accepted":false,"saveNames":[],"resumeBits":[]})");
}

TEST(ControlMessage, MissingFieldsAndDefaults) {
  EXPECT_EQ(protocolError(R"({"t":"hello","deviceId":"a","name":"n","port":1})"), "握手信息不完整");
  EXPECT_EQ(protocolError(R"({"t":"offer","sessionId":"s","token":"k"})"), "发送请求不完整");
  EXPECT_EQ(protocolError(R"({"t":"offerReply","accepted":true})"), "回复缺少会话");
  EXPECT_EQ(protocolError(R"({"t":"join","sessionId":"s"})"), "数据通道信息不完整");
  EXPECT_EQ(protocolError(R"({"t":"ping"})"), "未知消息：ping");
  // Type names are case-sensitive: all the required hello fields are present here, yet "Hello" is
  // unknown.
  EXPECT_EQ(protocolError(R"({"t":"Hello","deviceId":"a","name":"n","port":1,"httpPort":2})"), "未知消息：Hello");

  // A null pin counts as absent and an unknown key is skipped, whatever its value; os and
  // appVersion fall back to "unknown" and "0".
  auto h = decode(R"({"t":"hello","deviceId":"a","name":"n","port":1,"httpPort":2,"pin":null,"extra":[1]})");
  EXPECT_EQ(h.as<Hello>(), (Hello{"a", "n", 1, 2, "unknown", "0", std::nullopt}));
  EXPECT_EQ(decode(R"({"t":"reject"})").as<Reject>(), (Reject{"", "已拒绝"}));
  EXPECT_EQ(decode(R"({"t":"cancel","sessionId":"s"})").as<Cancel>(), (Cancel{"s", "已取消"}));
  // A missing accepted reads as false, so an incomplete reply is never taken as consent.
  EXPECT_EQ(decode(R"({"t":"offerReply","sessionId":"s"})").as<OfferReply>(), (OfferReply{"s", false, {}, {}}));
  EXPECT_EQ(decode(R"({"t":"join","sessionId":"s","token":"k"})").as<Join>(), (Join{"s", "k", 0}));
  EXPECT_EQ(decode(R"({"t":"text"})").as<TextPayload>(), (TextPayload{"", ""}));
  EXPECT_EQ(decode(R"({"t":"finish","sessionId":"a\/b"})").as<Finish>(), (Finish{"a/b"}));
}

TEST(ControlMessage, ReaderErrorsAreNotWireErrors) {
  // Missing keys appear here too: without t there is no type to dispatch on, and a file entry
  // lacking modified is a reader error, although a missing top-level field is a protocol
  // violation. A port must fit 0 to 65535, so 70000 fails, and it is checked even on finish, which
  // has no use for it. A second document after the first and a byte that is not UTF-8 are refused
  // as well.
  const char* bad[] = {
      "",
      "{",
      "[1,2]",
      R"({"sessionId":"s"})",
      R"({"t":1})",
      R"({"t":"hello","deviceId":"a","name":"n","port":70000,"httpPort":2})",
      R"({"t":"hello","deviceId":"a","name":"n","port":"1","httpPort":2})",
      R"({"t":"finish","port":-1})",
      R"({"t":"offer","sessionId":"s","token":"k","files":[{"index":0,"relativePath":"a","size":1}]})",
      R"({"t":"offer","sessionId":"s","token":"k","files":[{"index":0,"relativePath":"a","size":-1,"modified":0}]})",
      R"({"t":"join","sessionId":"s","token":"k","workerId":1.5})",
      R"({"t":"finish"}{"t":"finish"})",
      "{\"t\":\"text\",\"body\":\"\xff\"}",
  };
  for (const char* json : bad) EXPECT_THROW(decode(json), JsonError) << json;
}

}  // namespace
}  // namespace tessora
