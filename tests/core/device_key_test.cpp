#include "core/device_key.h"

#include <gtest/gtest.h>

#include <regex>

#include "core/chunk_plan.h"

namespace tessora {
namespace {

TEST(DeviceKey, SignsAndVerifiesOnlyTheSignedMessageUnderItsOwnKey) {
  auto key = DeviceKey::generate();
  auto other = DeviceKey::generate();
  auto message = bytesOf("握手 keys + role");
  auto sig = key.sign(message);
  ASSERT_EQ(sig.size(), DeviceKey::signatureSize);
  EXPECT_TRUE(DeviceKey::verify(key.publicKey(), message, sig));
  EXPECT_FALSE(DeviceKey::verify(other.publicKey(), message, sig));
  EXPECT_FALSE(DeviceKey::verify(key.publicKey(), bytesOf("握手 keys + rolf"), sig));
  auto bent = sig;
  bent[10] ^= 1;
  EXPECT_FALSE(DeviceKey::verify(key.publicKey(), message, bent));
  EXPECT_FALSE(DeviceKey::verify(key.publicKey(), message, ByteView(sig).first(63)));
}

TEST(DeviceKey, PrivateBytesGiveBackTheSameKey) {
  auto key = DeviceKey::generate();
  auto again = DeviceKey::fromPrivate(key.privateBytes());
  ASSERT_TRUE(again);
  EXPECT_EQ(again->publicKey(), key.publicKey());
  EXPECT_FALSE(DeviceKey::fromPrivate(bytesOf("short")));
  EXPECT_EQ(DeviceKey::parsePublic(DeviceKey::encodePublic(key.publicKey())), key.publicKey());
  EXPECT_FALSE(DeviceKey::parsePublic(base64Encode(bytesOf("thirty-one bytes is not a key!!"))));
  EXPECT_FALSE(DeviceKey::parsePublic("not base64 ***"));
}

TEST(DeviceKey, FingerprintIsFourGroupsOfEightHexDigitsOfTheKeysDigest) {
  PublicKey zero{};
  // SHA-256 of 32 zero bytes begins 66687aadf862bd776c8fc18b8e9f8e20.
  EXPECT_EQ(DeviceKey::fingerprint(zero), "66687aad f862bd77 6c8fc18b 8e9f8e20");
  auto fp = DeviceKey::fingerprint(DeviceKey::generate().publicKey());
  EXPECT_TRUE(std::regex_match(fp, std::regex("[0-9a-f]{8}( [0-9a-f]{8}){3}"))) << fp;
}

TEST(MeetCodeOfKeys, SameOnBothSidesEightDigitsAndDifferentForAnotherKey) {
  auto a = DeviceKey::generate().publicKey();
  auto b = DeviceKey::generate().publicKey();
  auto m = DeviceKey::generate().publicKey();
  auto code = meetCodeOfKeys(a, b);
  EXPECT_EQ(code, meetCodeOfKeys(b, a));
  EXPECT_TRUE(std::regex_match(code, std::regex("[0-9]{4} [0-9]{4}"))) << code;
  // A man in the middle shows each side a key of its own: the codes differ
  // (the chance of a match by accident is one in a hundred million).
  EXPECT_NE(meetCodeOfKeys(a, m), meetCodeOfKeys(m, b));
  // Leading zeros are kept: over many pairs some code starts with 0.
  bool sawLeadingZero = false;
  for (int i = 0; i < 200 && !sawLeadingZero; ++i) {
    auto c = meetCodeOfKeys(a, DeviceKey::generate().publicKey());
    ASSERT_EQ(c.size(), 9u);
    sawLeadingZero = c[0] == '0' || c[5] == '0';
  }
  EXPECT_TRUE(sawLeadingZero);
}

}  // namespace
}  // namespace tessora
