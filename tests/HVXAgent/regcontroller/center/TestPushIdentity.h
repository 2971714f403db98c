#pragma once

#include "platform/crypto/Curve25519Keys.h"
#include "platform/push/PushIdentityStore.h"
#include "platform/value/Data.h"

namespace center_test {

// Stores a push identity (a new key, `token`, a stand-in certificate) in the credential store
// of the current root, as the push connection does after its first welcome, so that signed
// requests pass the delivery's required-key check. False when it could not be stored.
inline bool storeTestPushIdentity(const hvx::Data& token) {
  platform::CredentialPushIdentityStore store;
  auto key = hvx::crypto::generateCurveKey(hvx::crypto::CurveKeyType::ed25519);
  return key && store.saveKey(key.value()) && store.saveTokenRecord({token, hvx::Data{0x30, 0x03, 0x01, 0x02, 0x03}});
}

}  // namespace center_test
