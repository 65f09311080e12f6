/*
 * Covers how a device id gets tied to a public key in known-devices.json, and how the settings use
 * such keys for favourites. judge() both answers and records: a first contact with a key is
 * pinned, so results depend on the calls made before. A caller who then brings another key, or
 * none, gets Standing::changed, and the pin stays until acceptClaim() or forget() is called. Other
 * tests open second instances, fork a process and read file modes to check what reaches the disk.
 */
#include "persist/known_devices.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "persist/atomic_file.h"
#include "persist/local_identity.h"
#include "persist/settings_domain.h"
#include "persist/settings_store.h"
#include "temp_home.h"

namespace tessora {
namespace {

namespace fs = std::filesystem;
using Standing = PeerTrust::Standing;

class KnownDevicesTest : public ::testing::Test {
 protected:
  fs::path file() { return home.data() / "Tessora" / "known-devices.json"; }
  testing::TempHome home;
};

TEST_F(KnownDevicesTest, FirstVerifiedContactPinsAndEveryOtherClaimOnTheIdIsNotThatDevice) {
  KnownDevices known(file());
  auto alice = DeviceKey::generate().publicKey();
  auto mallory = DeviceKey::generate().publicKey();
  // The rows run in order against one store and build on each other: "alice" is verifiedNew in the
  // second row, verifiedKnown in the third, and changed once a different key or no key arrives.
  // Reordering them changes the expected standings.
  struct Case {
    const char* what;
    std::string id;
    std::optional<PublicKey> key;
    Standing want;
    bool sameDevice;
  } cases[] = {
      {"an old peer without keys", "old-peer", std::nullopt, Standing::unverified, true},
      {"first verified contact", "alice", alice, Standing::verifiedNew, true},
      {"the same key again", "alice", alice, Standing::verifiedKnown, true},
      {"the id with another key", "alice", mallory, Standing::changed, false},
      {"the id with no key", "alice", std::nullopt, Standing::changed, false},
      {"the old peer, still without keys", "old-peer", std::nullopt, Standing::unverified, true},
      {"another key is a device of its own", "mallory", mallory, Standing::verifiedNew, true},
  };
  for (auto& c : cases) {
    auto t = known.judge(c.id, c.key, "10.0.0.5", 41789);
    EXPECT_EQ(t.standing, c.want) << c.what;
    EXPECT_EQ(t.sameDevice(), c.sameDevice) << c.what;
  }
  auto claim = known.judge("alice", std::nullopt, "10.0.0.9", 41789);
  // The answer to a refused claim carries the key that is pinned, not the one the caller brought,
  // so that describe() can show its fingerprint.
  EXPECT_EQ(claim.pinned, alice);
  auto describe = claim.describe();
  EXPECT_NE(describe.find(PeerTrust::changedText), std::string::npos);
  EXPECT_NE(describe.find(DeviceKey::fingerprint(alice)), std::string::npos) << describe;
  auto other = known.judge("alice", mallory, "", 0).describe();
  // When the caller did bring a key, the description names both fingerprints, the pinned one and
  // the new one, so a user can compare them.
  EXPECT_NE(other.find(DeviceKey::fingerprint(alice)), std::string::npos) << other;
  EXPECT_NE(other.find(DeviceKey::fingerprint(mallory)), std::string::npos) << other;
  // A failed claim moves nothing: the pin and its address stay.
  EXPECT_EQ(known.find("alice")->key, alice);
  EXPECT_EQ(known.find("alice")->host, "10.0.0.5");
}

// Files, deliveries and favourite rights follow the principal: a claim on a
// pinned id never shares it with the device.
TEST_F(KnownDevicesTest, PrincipalsOfADeviceAndOfClaimsOnItsIdDiffer) {
  KnownDevices known(file());
  auto alice = DeviceKey::generate().publicKey();
  auto real = known.judge("alice", alice, "", 0);
  auto noKey = known.judge("alice", std::nullopt, "", 0);
  auto otherKey = known.judge("alice", DeviceKey::generate().publicKey(), "", 0);
  auto oldPeer = known.judge("bob", std::nullopt, "", 0);
  EXPECT_EQ(real.principal(), known.judge("alice", alice, "", 0).principal());
  EXPECT_NE(real.principal(), noKey.principal());
  EXPECT_NE(real.principal(), otherKey.principal());
  EXPECT_NE(noKey.principal(), "alice");
  // An old peer without a pin has its bare id as principal. On a pinned id, a caller without a key
  // gets something other than the bare id, so the two cannot be mixed up.
  EXPECT_EQ(oldPeer.principal(), "bob");
}

TEST_F(KnownDevicesTest, PinsCheckedMarksAndAddressesLastAcrossInstancesAndForgetUnpins) {
  auto alice = DeviceKey::generate().publicKey();
  {
    KnownDevices first(file());
    first.judge("alice", alice, "192.168.1.20", 41789);
    EXPECT_TRUE(first.setChecked("alice", true));
    // An id without a pin has nothing to mark, and the call reports that with false.
    EXPECT_FALSE(first.setChecked("nobody", true));
  }
  struct stat st {};
  ASSERT_EQ(::stat(file().c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions: read and write for the owner,
  // nothing for others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  KnownDevices second(file());
  auto k = second.find("alice");
  ASSERT_TRUE(k);
  EXPECT_EQ(k->key, alice);
  EXPECT_TRUE(k->checked);
  EXPECT_EQ(second.findByAddress("192.168.1.20", 41789)->id, "alice");
  // Port and host both have to match, so 41790 finds nothing although the host is known.
  EXPECT_FALSE(second.findByAddress("192.168.1.20", 41790));
  second.forget("alice");
  // A different key would be Standing::changed if the pin were still there. Getting verifiedNew
  // shows that forget() removed it.
  EXPECT_EQ(second.judge("alice", DeviceKey::generate().publicKey(), "", 0).standing, Standing::verifiedNew);
}

TEST_F(KnownDevicesTest, TakingTheNewIdentityPinsTheKeyThatWasShownNotTheNextCaller) {
  KnownDevices known(file());
  auto old = DeviceKey::generate().publicKey();
  auto shown = DeviceKey::generate().publicKey();
  auto stranger = DeviceKey::generate().publicKey();
  EXPECT_FALSE(known.acceptClaim("desk")) << "nothing pinned, nothing claimed";
  known.judge("desk", old, "192.168.1.20", 41789);
  // The only caller so far brought the pinned key itself, so there is no differing claim to accept
  // and the pin stays as it was.
  EXPECT_FALSE(known.acceptClaim("desk")) << "no other key was seen";
  EXPECT_EQ(known.find("desk")->key, old);

  // This call leaves the pin alone but remembers the key it saw. acceptClaim() takes no key
  // argument and pins that remembered one.
  EXPECT_EQ(known.judge("desk", shown, "192.168.1.20", 41789).standing, Standing::changed);
  ASSERT_TRUE(known.acceptClaim("desk"));
  EXPECT_EQ(known.find("desk")->key, shown);
  // Accepting uses the claim up, so a second acceptClaim() cannot act on it again.
  EXPECT_FALSE(known.claimedOtherwise("desk"));
  // A stranger calling next with the same id is a changed identity, not pinned.
  EXPECT_EQ(known.judge("desk", stranger, "192.168.1.66", 41789).standing, Standing::changed);
  EXPECT_EQ(known.find("desk")->key, shown);
  EXPECT_EQ(KnownDevices(file()).find("desk")->key, shown) << "kept across processes";

  // A caller without a key showed none: the old pin goes, and nothing else is pinned.
  EXPECT_EQ(known.judge("desk", std::nullopt, "192.168.1.20", 41789).standing, Standing::changed);
  ASSERT_TRUE(known.acceptClaim("desk"));
  EXPECT_FALSE(known.find("desk"));
}

TEST_F(KnownDevicesTest, AnUnreadableFilePinsNothingAndIsReplacedAtTheNextPin) {
  fs::create_directories(file().parent_path());
  writeFileAtomically(file(), "{not json");
  KnownDevices known(file());
  // A file that does not parse counts as holding no pins, and judging goes on as with a new store.
  EXPECT_EQ(known.judge("x", std::nullopt, "", 0).standing, Standing::unverified);
  auto key = DeviceKey::generate().publicKey();
  EXPECT_EQ(known.judge("x", key, "", 0).standing, Standing::verifiedNew);
  // A fresh instance finds the pin, which shows that the damaged text was replaced by a readable
  // file.
  EXPECT_EQ(KnownDevices(file()).find("x")->key, key);
}

// A stranger minting ids and keys cannot push a real pin out: one address
// brings only so many new pins, and what is pinned stays.
TEST_F(KnownDevicesTest, AFloodOfNewKeysPinsLittleAndEvictsNothing) {
  KnownDevices known(file());
  auto alice = DeviceKey::generate().publicKey();
  known.judge("alice", alice, "192.168.1.20", 41789);
  int pinned = 0;
  // The loop goes ten past the limit with a new id and key each time, all from one address. The
  // first pinsPerWindow callers are pinned; the last ten are still judged verifiedNew but find()
  // returns nothing for them.
  for (int i = 0; i < KnownDevices::pinsPerWindow + 10; ++i) {
    auto id = "minted-" + std::to_string(i);
    auto t = known.judge(id, DeviceKey::generate().publicKey(), "192.168.1.66", 41789);
    EXPECT_EQ(t.standing, Standing::verifiedNew);  // the caller is its key all the same
    pinned += known.find(id).has_value();
  }
  EXPECT_EQ(pinned, KnownDevices::pinsPerWindow);
  EXPECT_EQ(known.find("alice")->key, alice);
  // Another address is not held back by the first one's flood.
  EXPECT_TRUE(known.judge("bob", DeviceKey::generate().publicKey(), "192.168.1.21", 41789).standing ==
              Standing::verifiedNew);
  EXPECT_TRUE(known.find("bob"));
}

// The device key is made once and kept where only the user reads it; two
// starts of the program at once agree on it.
TEST_F(KnownDevicesTest, TheDeviceKeyIsMadeOnceAndKeptPrivate) {
  auto domain = SettingsDomain::open("keyed", home.config());
  auto first = LocalIdentity::deviceKeyOf(*domain);
  auto again = LocalIdentity::deviceKeyOf(*SettingsDomain::open("keyed", home.config()));
  EXPECT_EQ(first.publicKey(), again.publicKey());
  struct stat st {};
  // The key is stored beside the domain's settings file, under the same name with ".device-key"
  // added.
  ASSERT_EQ(::stat((domain->file().string() + ".device-key").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The key belongs to a domain, so another domain name in the same folder gets a different one.
  auto other = LocalIdentity::deviceKeyOf(*SettingsDomain::open("other", home.config()));
  EXPECT_NE(other.publicKey(), first.publicKey());
}

// Two processes of one user pin at the same time: none of the pins is lost.
TEST_F(KnownDevicesTest, TwoProcessesPinningAtOnceLoseNothing) {
  constexpr int perProcess = 40;
  std::vector<PublicKey> keys;
  // The keys must exist before the fork: both processes then hold the same copies, and the parent
  // can check the pins its child made.
  for (int i = 0; i < 2 * perProcess; ++i) keys.push_back(DeviceKey::generate().publicKey());
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child pins dev-0 to dev-39 and the parent dev-40 to dev-79, so the ids do not overlap and
  // the file must end up with 80 pins.
  int first = child == 0 ? 0 : perProcess;
  {
    KnownDevices known(file());
    // Each device gets an address of its own, which keeps the limit on new pins per address out of
    // this test.
    for (int i = first; i < first + perProcess; ++i)
      known.judge("dev-" + std::to_string(i), keys[size_t(i)], "10.0.0." + std::to_string(i), 0);
  }
  // The child must end here. Returning from the test body would let it carry on as a second test
  // runner; _exit also skips exit handlers and the flushing of output buffers copied from the
  // parent.
  if (child == 0) ::_exit(0);
  int status = 0;
  // Waiting first means the child's pins are all written before the file is opened again for the
  // check.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  KnownDevices known(file());
  for (int i = 0; i < 2 * perProcess; ++i) {
    auto k = known.find("dev-" + std::to_string(i));
    ASSERT_TRUE(k) << i;
    EXPECT_EQ(k->key, keys[size_t(i)]);
  }
}

// The favourite policy: favourites by id, by key once they have one, and
// never by name.
TEST_F(KnownDevicesTest, FavouritesAreMatchedByIdAndKeyNeverByName) {
  auto domain = SettingsDomain::open("fav", home.config());
  SettingsStore s(domain, CredentialStore::fileStore("fav", home.config()),
                  std::make_unique<LaunchAtLogin>(home.root() / "autostart"));
  s.setReceiveMode(ReceiveMode::fav);
  // This favourite starts without a key, so in the first table its id is enough. The claim marked
  // as not the same device is still asked about, although its id matches.
  s.setFavorites({FavoritePeer{"alice", "爱丽丝", "10.0.0.5", 41789}});
  auto aliceKey = DeviceKey::encodePublic(DeviceKey::generate().publicKey());
  auto otherKey = DeviceKey::encodePublic(DeviceKey::generate().publicKey());
  struct Case {
    const char* what;
    CallerIdentity caller;
    AutoDecision want;
  } before[] = {
      {"the favourite's id without keys", {"alice", std::nullopt, true}, AutoDecision::accept},
      {"a claim on a pinned id", {"alice", otherKey, false}, AutoDecision::ask},
      {"a new id under the favourite's name", {"爱丽丝", std::nullopt, true}, AutoDecision::ask},
      {"a stranger", {"stranger", std::nullopt, true}, AutoDecision::ask},
  };
  for (auto& c : before) EXPECT_EQ(s.shouldAutoAccept(c.caller), c.want) << c.what;
  s.bindFavoriteKey("alice", aliceKey);
  s.bindFavoriteKey("alice", otherKey);  // the first key stays
  EXPECT_EQ(s.favorites()[0].publicKey, aliceKey);
  EXPECT_EQ(s.shouldAutoAccept({"alice", aliceKey, true}), AutoDecision::accept);
  EXPECT_EQ(s.shouldAutoAccept({"alice", otherKey, true}), AutoDecision::ask);
  // The same caller without a key was accepted in the table above. Once a key is bound, the id
  // alone is no longer enough.
  EXPECT_EQ(s.shouldAutoAccept({"alice", std::nullopt, true}), AutoDecision::ask);
  // The key survives a restart, and older records without one still load.
  SettingsStore again(domain, CredentialStore::fileStore("fav", home.config()),
                      std::make_unique<LaunchAtLogin>(home.root() / "autostart"));
  EXPECT_EQ(again.favorites()[0].publicKey, aliceKey);
  auto old = decodeFavorites(R"([{"id":"x","name":"n","host":"h","port":1}])");
  ASSERT_TRUE(old);
  EXPECT_FALSE((*old)[0].publicKey);
}

}  // namespace
}  // namespace tessora
