/*
 * Checks the secret two paired devices derive from their own private identity and the other's
 * public data: equal on both ends, different for a third device, and absent when either input is
 * missing or unusable. The helpers create identities, serialise their public halves and wrap both
 * as the callbacks that globalLinkPairingKeyMaterial reads. The first test carries the material on
 * into the key for a device identifier.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "HVXAgent/entry/GlobalLinkPairingKeyAgreement.h"
#include "HVXAgent/globallink/support/HVXGlobalLinkKey.h"
#include "platform/crypto/Cryptone.h"
#include "platform/foundation/HVXDeviceProperties.h"

namespace {

using hvx::entry::GlobalLinkPairingKeySources;
using hvx::entry::globalLinkPairingKeyMaterial;

// Creates a new key pair at each call, which the tests rely on to tell devices apart. A failure is
// recorded without stopping the test, and the null identity is returned.
std::shared_ptr<CRNFullIdentity> pairingKeyAgreementIdentity() {
  CRNError error;
  std::shared_ptr<CRNFullIdentity> identity = CRNFullIdentityCreateWithProtClass(CRNProtClass::D, &error);
  EXPECT_TRUE(identity) << error.description();
  return identity;
}

// Derives the public identity from the private one and serialises it into an empty buffer, giving
// the form in which a peer's key is handed over. Both calls share one error, so the message covers
// whichever failed.
hvx::Data pairingKeyAgreementPublicData(const std::shared_ptr<CRNFullIdentity>& identity) {
  CRNError error;
  std::vector<uint8_t> data;
  EXPECT_TRUE(CRNPIAppendSerialization(CRNPublicIdentityCopyFromPrivate(identity, &error), data, &error))
      << error.description();
  return data;
}

// The callbacks capture copies, so the sources stay usable after the arguments are gone. A null
// identity still installs a callback that returns null, unlike default-made sources, where neither
// is assigned.
GlobalLinkPairingKeySources pairingKeyAgreementSources(std::shared_ptr<CRNFullIdentity> local,
                                                       std::optional<hvx::Data> peer) {
  GlobalLinkPairingKeySources sources;
  sources.localIdentity = [local] { return local; };
  sources.pairedDevicePublicData = [peer] { return peer; };
  return sources;
}

// Two devices paired with each other, and a third that is not.
struct PairingKeyAgreementDevices {
  std::shared_ptr<CRNFullIdentity> phone = pairingKeyAgreementIdentity();
  std::shared_ptr<CRNFullIdentity> watch = pairingKeyAgreementIdentity();
  std::shared_ptr<CRNFullIdentity> stranger = pairingKeyAgreementIdentity();
};

}  // namespace

TEST(GlobalLinkPairingKeyAgreementTest, BothPairedDevicesReachTheSameControlMessageKeyAndNoOneElseDoes) {
  PairingKeyAgreementDevices devices;
  std::optional<hvx::Data> onPhone =
      globalLinkPairingKeyMaterial(pairingKeyAgreementSources(devices.phone, pairingKeyAgreementPublicData(devices.watch)));
  std::optional<hvx::Data> onWatch =
      globalLinkPairingKeyMaterial(pairingKeyAgreementSources(devices.watch, pairingKeyAgreementPublicData(devices.phone)));
  // The stranger holds the same public data of the watch as the phone does, so only its private
  // key differs.
  std::optional<hvx::Data> onStranger = globalLinkPairingKeyMaterial(
      pairingKeyAgreementSources(devices.stranger, pairingKeyAgreementPublicData(devices.watch)));
  // All three must exist before they are dereferenced, and the stranger's must too, so that the
  // inequality compares two real secrets.
  ASSERT_TRUE(onPhone && onWatch && onStranger);
  EXPECT_EQ(onPhone->size(), 32u);
  EXPECT_EQ(*onPhone, *onWatch);
  EXPECT_NE(*onPhone, *onStranger);

  // The key each end's global link makes from it: equal on both, and not the identifier's bytes
  // that anyone knowing the identifier could compute.
  const std::string identifier(kHVXDefaultPairedDeviceID);
  std::optional<hvx::Data> phoneKey = HVXGlobalLinkKeyForDeviceIdentifier(identifier, *onPhone);
  std::optional<hvx::Data> watchKey = HVXGlobalLinkKeyForDeviceIdentifier(identifier, *onWatch);
  // Uses the same identifier but no material, so a difference from phoneKey can only come from the
  // pairing secret.
  std::optional<hvx::Data> publicKey = HVXGlobalLinkKeyForDeviceIdentifier(identifier);
  ASSERT_TRUE(phoneKey && watchKey && publicKey);
  EXPECT_EQ(*phoneKey, *watchKey);
  EXPECT_NE(*phoneKey, *publicKey);
}

TEST(GlobalLinkPairingKeyAgreementTest, WithoutBothKeysThereIsNoMaterial) {
  PairingKeyAgreementDevices devices;
  std::shared_ptr<CRNFullIdentity> purged = pairingKeyAgreementIdentity();
  // The pointer stays non-null after the purge, which makes this a different case from having no
  // identity at all.
  purged->purge();
  hvx::Data watchData = pairingKeyAgreementPublicData(devices.watch);
  hvx::Data truncated(watchData.begin(), watchData.end() - 1);
  hvx::Data smallOrderPeer = watchData;
  // The length and the first 34 bytes remain those of valid data, so the refusal must come from
  // the key itself. X25519 with the zero point gives the same result for every private key, which
  // would be no shared secret.
  std::fill(smallOrderPeer.begin() + 34, smallOrderPeer.end(), uint8_t{0});  // the X25519 key: the zero point

  struct Case {
    const char* name;
    GlobalLinkPairingKeySources sources;
  };
  // The first six cases each spoil one side and keep the other valid, so a refusal points to that
  // one input; the last supplies neither.
  const std::vector<Case> cases = {
      {"not paired: no public key", pairingKeyAgreementSources(devices.phone, std::nullopt)},
      {"an empty public key", pairingKeyAgreementSources(devices.phone, hvx::Data{})},
      {"public data one byte short", pairingKeyAgreementSources(devices.phone, truncated)},
      {"a small-order peer key", pairingKeyAgreementSources(devices.phone, smallOrderPeer)},
      {"no identity of our own", pairingKeyAgreementSources(nullptr, watchData)},
      {"our identity purged", pairingKeyAgreementSources(purged, watchData)},
      {"no sources", GlobalLinkPairingKeySources{}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(globalLinkPairingKeyMaterial(c.sources), std::nullopt) << c.name;
  }
}
