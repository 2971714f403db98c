#include "platform/crypto/Cryptone.h"
#include "tests/HVXAgent/encryption/keys/PublicKeyStorageFixture.h"

namespace hvx::keys_test {
namespace {

class PeerKeys : public PublicKeyStorageFixture {};

TEST_F(PeerKeys, StoreLookUpAndRemoveByTokenAndTriple) {
  storePeerKey("key-1", "token-1");
  storePeerKey("key-2", "token-2");
  EXPECT_EQ(peerKey("token-1"), bytes("key-1"));
  // Both tokens belong to the same peer, sender and service, so they share one entry. This is why
  // the count further down is 1 after token-1 is removed and 0 only once token-2 is gone.
  EXPECT_TRUE(storage->hasPublicKeyForTokenForURIFromURIForService(bytes("token-2"), std::string(kPeer),
                                                                   std::string(kMe), kMessaging));
  storePeerKey("key-1b", "token-1");
  // Storing under a known token replaces its key; the old one is not kept beside it.
  EXPECT_EQ(peerKey("token-1"), bytes("key-1b"));
  // Another sender, service or letter case of the peer URI is another entry.
  EXPECT_FALSE(peerKey("token-1", kPeer, "mailto:other@example.com"));
  EXPECT_FALSE(peerKey("token-1", kPeer, kMe, kOther));
  EXPECT_FALSE(peerKey("token-1", "mailto:PEER@example.com"));
  storage->removePublicKeyForTokenForURIFromURIForService(bytes("token-1"), std::string(kPeer), std::string(kMe),
                                                          kMessaging);
  EXPECT_FALSE(peerKey("token-1"));
  EXPECT_EQ(storage->entryCount(), 1u);
  // An empty key removes the token's key, and with the last one the entry.
  storePeerKey("", "token-2");
  EXPECT_FALSE(peerKey("token-2"));
  EXPECT_EQ(storage->entryCount(), 0u);
}

TEST_F(PeerKeys, EmptyTokensAndAbsentURIsChangeNothing) {
  storePeerKey("key", "");
  EXPECT_EQ(storage->entryCount(), 0u);
  // The peer URI is left out first, then the sender: a store needs both, and lacking either it
  // adds no entry.
  storage->storePublicKeyForTokenForURIFromURIForService(bytes("key"), bytes("t"), std::nullopt, std::string(kMe),
                                                         kMessaging);
  storage->storePublicKeyForTokenForURIFromURIForService(bytes("key"), bytes("t"), std::string(kPeer), std::nullopt,
                                                         kMessaging);
  storage->removePublicKeyForTokenForURIFromURIForService(bytes("t"), std::nullopt, std::nullopt, kMessaging);
  EXPECT_EQ(storage->entryCount(), 0u);
  EXPECT_FALSE(storage->publicKeyForTokenForURIFromURIForService(bytes("t"), std::nullopt, std::string(kMe),
                                                                  kMessaging));
}

TEST_F(PeerKeys, AnOwnDevicesKeyOnAServiceOtherThanMessagingIsAlsoPersonal) {
  // The registry's map from token to device decides whether a token belongs to an own device.
  accounts->devices[bytes("own-token")] = "DEVICE-1";
  accounts->devices[bytes("own-token-2")] = "DEVICE-2";
  struct Case {
    const char* service;
    const char* token;
    const char* device;
    bool personal;
  };
  // The second row differs from the messaging service only in letter case and still gives no
  // personal key, so the service is compared without regard to case. The two negative rows use
  // DEVICE-2, because DEVICE-1 has a personal key from the first row on.
  const Case cases[] = {
      {kOther, "own-token", "DEVICE-1", true},
      {"COM.VEXLO.TORVIK", "own-token-2", "DEVICE-2", false},
      {kMessaging, "own-token-2", "DEVICE-2", false},
  };
  for (const Case& test : cases) {
    // The peer URI is the sender's own in other letter case, and the first row still counts as an
    // own device. The lookup below has to use the same spelling, as the entry keeps it exactly.
    storePeerKey(std::string("key-") + test.token, test.token, "Mailto:Me@Example.com", kMe, test.service);
    EXPECT_EQ(storage->personalPublicKeyForUniqueID(test.device).has_value(), test.personal) << test.service;
    EXPECT_TRUE(peerKey(test.token, "Mailto:Me@Example.com", kMe, test.service)) << test.service;
  }
  // A token the registry does not know is not kept as a personal key.
  storePeerKey("key-x", "unknown", kMe, kMe, kOther);
  // DEVICE-1 still has the key from the first row: the unknown token neither replaced it nor took
  // over its index.
  EXPECT_EQ(storage->personalPublicKeyForUniqueID("DEVICE-1"), bytes("key-own-token"));
  // Removing the own device's peer key removes its personal key too.
  storage->removePublicKeyForTokenForURIFromURIForService(bytes("own-token"), std::string("Mailto:Me@Example.com"),
                                                          std::string(kMe), kOther);
  EXPECT_FALSE(storage->personalPublicKeyForUniqueID("DEVICE-1"));
}

// Fills the store with `count` entries, peer URIs "peer-000" ... in the map's order.
void fill(PublicKeyStorageFixture& fixture, Storage& storage, int count) {
  for (int i = 0; i < count; ++i) {
    char uri[32];
    // The zero padding makes text order equal number order. Without it "peer-10" would sort before
    // "peer-5", and the tests could not tell which entries a purge takes first.
    std::snprintf(uri, sizeof uri, "peer-%03d", i);
    // Key and token are the same each time, so it is the URI alone that makes a new entry.
    storage.storePublicKeyForTokenForURIFromURIForService(bytes("key"), bytes("token"), std::string(uri),
                                                          std::string(kMe), kMessaging);
  }
  (void)fixture;
}

class OrphanPurge : public PublicKeyStorageFixture {};

TEST_F(OrphanPurge, AtThreeHundredAndOneWithNoOrphanNothingGoes) {
  for (int i = 0; i < 301; ++i) {
    char uri[32];
    std::snprintf(uri, sizeof uri, "peer-%03d", i);
    peers->withTokens.insert(uri);
  }
  fill(*this, *storage, 301);
  // One above 300 and still complete: the limit removes only peers without cached tokens, so the
  // store may stay over it.
  EXPECT_EQ(storage->entryCount(), 301u);
  // Shows that the purge did run and asked about peers; otherwise the full count could also mean
  // that it never started.
  EXPECT_GT(peers->asked, 0);
}

TEST_F(OrphanPurge, ThreeHundredAndFiveWithTenOrphansLosesTheFirstFiveOrphans) {
  // Stores on the default queue hand one purge to the main queue, which then sees all 305.
  // Every tenth peer (peer-000, peer-010, ... peer-090) has no cached tokens.
  std::set<std::string> orphans;
  for (int i = 0; i < 305; ++i) {
    char uri[32];
    std::snprintf(uri, sizeof uri, "peer-%03d", i);
    // The size test ends the orphans at peer-090; peer-100 and later multiples of ten get cached
    // tokens.
    if (i % 10 == 0 && orphans.size() < 10) {
      orphans.insert(uri);
    } else {
      peers->withTokens.insert(uri);
    }
  }
  controller->performBlockWaitUntilDonePriority([&] { fill(*this, *storage, 305); }, true, 200);
  // The fill has finished, but its purge is still waiting on the main queue, so the count is
  // untouched.
  EXPECT_EQ(storage->entryCount(), 305u);
  engine.runReady();
  // 305 entries are 5 over the limit, so 5 of the 10 orphans go and the other 5 may stay.
  EXPECT_EQ(storage->entryCount(), 300u);
  for (int i = 0; i < 100; i += 10) {
    char uri[32];
    std::snprintf(uri, sizeof uri, "peer-%03d", i);
    // The purge takes orphans in map order: peer-000, 010, 020, 030 and 040 are gone, while
    // peer-050 to peer-090 keep their keys.
    EXPECT_EQ(peerKey("token", uri).has_value(), i >= 50) << uri;
  }
}

TEST_F(OrphanPurge, AStoreOnAnEncryptionQueuePurgesOnTheMainQueue) {
  // Exactly 300 is not over the limit. None of these peers was given cached tokens, so all are
  // orphans and yet all stay until one more arrives.
  fill(*this, *storage, 300);
  controller->performBlockWaitUntilDonePriority([&] { storePeerKey("key", "token", "peer-999"); }, true, 200);
  EXPECT_EQ(storage->entryCount(), 301u);
  engine.runReady();
  EXPECT_EQ(storage->entryCount(), 300u);
  // The new entry is an orphan too, but it sorts last, so the single removal falls on an earlier
  // one.
  EXPECT_TRUE(peerKey("token", "peer-999"));
}

class PublicIdentities : public PublicKeyStorageFixture {};

TEST_F(PublicIdentities, AKeyBecomesAnIdentityOnlyWhenTheLibraryTakesIt) {
  auto full = CRNFullIdentityCreateWithProtClass(CRNProtClass::D, nullptr);
  std::vector<uint8_t> publicData;
  // The public half of a generated identity is serialised to get bytes that the library accepts
  // back.
  ASSERT_TRUE(CRNPIAppendSerialization(CRNPublicIdentityCopyFromPrivate(full, nullptr), publicData, nullptr));
  storage->storePublicKeyForTokenForURIFromURIForService(publicData, bytes("good"), std::string(kPeer),
                                                         std::string(kMe), kMessaging);
  // Storing does not look at the bytes. These are refused only when an identity is made from them,
  // which is logged.
  storePeerKey("not a key", "bad");
  std::shared_ptr<CRNPublicIdentity> identity;
  std::shared_ptr<CRNPublicIdentity> refused;
  std::shared_ptr<CRNPublicIdentity> missing;
  // Run on the queue of priority 300, the same priority that is passed to the calls, so the thread
  // check stays silent.
  controller->performBlockWaitUntilDonePriority([&] {
    identity = storage->copyPublicIdentityForTokenForURIFromURIForServicePriority(bytes("good"), std::string(kPeer),
                                                                                 std::string(kMe), kMessaging, 300);
    refused = storage->copyPublicIdentityForTokenForURIFromURIForServicePriority(bytes("bad"), std::string(kPeer),
                                                                                std::string(kMe), kMessaging, 300);
    missing = storage->copyPublicIdentityForTokenForURIFromURIForServicePriority(bytes("none"), std::string(kPeer),
                                                                                std::string(kMe), kMessaging, 300);
  }, true, 300);
  ASSERT_TRUE(identity);
  EXPECT_EQ(identity->publicData(), publicData);
  EXPECT_FALSE(refused);
  EXPECT_FALSE(missing);
  EXPECT_TRUE(log->containsText("Failed creating public identity from data"));
  // Has to come before the next call, since the log is not cleared and that call adds the warning.
  EXPECT_FALSE(log->containsText("Access to encryption on the wrong thread"));
  // Asked from the main queue, the identity still comes, with the wrong-thread warning.
  EXPECT_TRUE(storage->copyPublicIdentityForTokenForURIFromURIForServicePriority(bytes("good"), std::string(kPeer),
                                                                                std::string(kMe), kMessaging, 200));
  EXPECT_TRUE(log->containsText("Access to encryption on the wrong thread"));
}

// A token's identity is parsed once and shared while its key stays; a new key for the token gives
// its own identity at once, and a key taken away gives none.
TEST_F(PublicIdentities, AParsedIdentityFollowsItsTokensKey) {
  auto publicDataOf = [](CRNProtClass protection) {
    std::vector<uint8_t> data;
    EXPECT_TRUE(CRNPIAppendSerialization(
        CRNPublicIdentityCopyFromPrivate(CRNFullIdentityCreateWithProtClass(protection, nullptr), nullptr), data,
        nullptr));
    return data;
  };
  const std::vector<uint8_t> first = publicDataOf(CRNProtClass::D);
  const std::vector<uint8_t> second = publicDataOf(CRNProtClass::D);
  auto identityOfToken = [&] {
    std::shared_ptr<CRNPublicIdentity> identity;
    controller->performBlockWaitUntilDonePriority([&] {
      identity = storage->copyPublicIdentityForTokenForURIFromURIForServicePriority(bytes("token"), std::string(kPeer),
                                                                                   std::string(kMe), kMessaging, 300);
    }, true, 300);
    return identity;
  };
  storage->storePublicKeyForTokenForURIFromURIForService(first, bytes("token"), std::string(kPeer), std::string(kMe),
                                                         kMessaging);
  std::shared_ptr<CRNPublicIdentity> a = identityOfToken();
  ASSERT_TRUE(a);
  EXPECT_EQ(identityOfToken(), a) << "the same key: the same identity";
  storage->storePublicKeyForTokenForURIFromURIForService(second, bytes("token"), std::string(kPeer), std::string(kMe),
                                                         kMessaging);
  std::shared_ptr<CRNPublicIdentity> b = identityOfToken();
  ASSERT_TRUE(b);
  EXPECT_EQ(b->publicData(), second);
  storage->removePublicKeyForTokenForURIFromURIForService(bytes("token"), std::string(kPeer), std::string(kMe),
                                                          kMessaging);
  EXPECT_FALSE(identityOfToken());
}

}  // namespace
}  // namespace hvx::keys_test
