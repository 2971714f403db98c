#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "platform/crypto/CRNFullIdentity.h"
#include "platform/value/Data.h"

namespace hvx::entry {

// Where the agreement reads its two keys: this device's class D message-protection identity
// and the active paired device's class D public data (the 66 bytes its device info carried).
struct GlobalLinkPairingKeySources {
  std::function<std::shared_ptr<CRNFullIdentity>()> localIdentity;
  std::function<std::optional<hvx::Data>()> pairedDevicePublicData;
};

// Key material both paired devices hold: the X25519 agreement of our class D identity's private
// key with the paired device's class D public key, so each side reaches the same 32 bytes from
// its own private key and the other's public one. None while either key is missing (not paired
// yet, the identity not made or purged) or the public data does not parse; the global link then
// keeps its identifier-bytes key. Any thread; reads the sources on each call.
std::optional<hvx::Data> globalLinkPairingKeyMaterial(const GlobalLinkPairingKeySources& sources);

// The sources halvixd reads: the key manager's class D identity and the pairing manager's
// active paired device's public key.
GlobalLinkPairingKeySources daemonGlobalLinkPairingKeySources();

}  // namespace hvx::entry
