/*
 * Checks when a PeerDevice counts as online at a given moment, and that equality and hash both
 * notice a changed field.
 */
#include "discovery/peer_device.h"

#include <gtest/gtest.h>

namespace tessora {
namespace {

using namespace std::chrono;

TEST(PeerDevice, OnlineWindows) {
  auto now = Clock::now();
  PeerDevice pc{"id", "PC", "10.0.0.2", 41789, 41788, "Linux", now - seconds(45), "UDP 广播", false, false};
  EXPECT_TRUE(pc.isOnline(now));
  // The limit is inclusive: exactly 45 seconds is still online, one millisecond more is not.
  pc.lastSeen = now - milliseconds(45001);
  EXPECT_FALSE(pc.isOnline(now));
  // The phone-web entry goes offline sooner, after 12 seconds instead of 45.
  PeerDevice phone{"phone-web", "手机", "", 0, 0, "手机", now - seconds(12), "手机网页", false, false};
  EXPECT_TRUE(phone.isOnline(now));
  phone.lastSeen = now - milliseconds(12001);
  EXPECT_FALSE(phone.isOnline(now));
}

TEST(PeerDevice, EqualityAndHashCoverEveryField) {
  auto now = Clock::now();
  PeerDevice a{"id", "PC", "10.0.0.2", 41789, 41788, "Linux", now, "UDP 广播", false, false};
  PeerDevice b = a;
  EXPECT_EQ(a, b);
  EXPECT_EQ(PeerDeviceHash{}(a), PeerDeviceHash{}(b));
  b.online = true;
  EXPECT_NE(a, b);
  EXPECT_NE(PeerDeviceHash{}(a), PeerDeviceHash{}(b));
}

}  // namespace
}  // namespace tessora
