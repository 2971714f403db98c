/*
 * Derives key material that two paired devices can each compute without sending it. The sources
 * supply the local identity and the peer's public data, Cryptone parses the peer's key, and X25519
 * combines it with the local private key. A step that fails ends the derivation with no value, so
 * a result is always a completed agreement.
 */
#include "HVXAgent/entry/GlobalLinkPairingKeyAgreement.h"

#include <openssl/crypto.h>

#include <cstdint>
#include <memory>
#include <optional>

#include "HVXAgent/pairing/api/HVXPairingManager.h"
#include "HVXAgent/registration/api/HVXVexloRegistrationKeyManager.h"
#include "platform/crypto/CryptoneSymbols.h"
#include "platform/crypto/KeyAgreement.h"
#include "platform/log/QLLog.h"
#include "platform/weaklink/QLWeakLink.h"

namespace hvx::entry {
namespace {

constexpr hvx::LogHandle kPairingKeyAgreementLog = OSLogHandleForTransportCategory("GL");
// The key manager's class number for class D.
constexpr int64_t kPairingKeyAgreementClassD = 2;

}  // namespace

std::optional<hvx::Data> globalLinkPairingKeyMaterial(const GlobalLinkPairingKeySources& sources) {
  if (!sources.localIdentity || !sources.pairedDevicePublicData) return std::nullopt;
  // The peer's data is read first, so an unpaired device returns before the local private key is
  // touched.
  std::optional<hvx::Data> peerData = sources.pairedDevicePublicData();
  if (!peerData || peerData->empty()) return std::nullopt;
  std::shared_ptr<CRNFullIdentity> local = sources.localIdentity();
  if (!local) return std::nullopt;
  CRNError error;
  std::optional<CRNFullIdentity::State> state = local->state(&error);
  if (!state) return std::nullopt;
  // Looked up once per process, by the first call that gets this far. If the symbol is not found
  // then, the null is kept and later calls return none as well.
  static const auto createPublic = reinterpret_cast<CRNPublicIdentityCreateFromDataFunction>(
      QLWeakLinkSymbol("CRNPublicIdentityCreateFromData", kCryptoneLibraryName));
  if (!createPublic) return std::nullopt;
  std::shared_ptr<CRNPublicIdentity> peer = createPublic(*peerData, &error);
  if (!peer) {
    QLLog(kPairingKeyAgreementLog, "the paired device's public key does not parse: %@", error.description());
    return std::nullopt;
  }
  hvx::crypto::CryptoResult<hvx::crypto::Bytes> secret =
      hvx::crypto::x25519SharedSecret(state->agreementKey, peer->agreementKey());
  if (!secret) return std::nullopt;
  // A reference, so that the wipe below clears the secret's own buffer and not a copy. The bytes
  // must be copied out before the wipe; the caller then owns the remaining copy.
  hvx::crypto::Bytes& raw = secret.value();
  hvx::Data material(raw.begin(), raw.end());
  OPENSSL_cleanse(raw.data(), raw.size());
  return material;
}

GlobalLinkPairingKeySources daemonGlobalLinkPairingKeySources() {
  GlobalLinkPairingKeySources sources;
  // Both functions ask the shared managers on each call, so a new identity or pairing is picked up
  // without building the sources again.
  sources.localIdentity = []() -> std::shared_ptr<CRNFullIdentity> {
    std::shared_ptr<::HVXVexloRegistrationKeyManager> keys = ::HVXVexloRegistrationKeyManager::sharedInstance();
    return keys ? keys->latestCopyCryptoneIdentityForDataProtectionClass(kPairingKeyAgreementClassD) : nullptr;
  };
  sources.pairedDevicePublicData = []() -> std::optional<hvx::Data> {
    std::shared_ptr<::HVXPairingManager> pairing = ::HVXPairingManager::sharedInstance();
    return pairing ? pairing->pairedDevicePublicKey() : std::nullopt;
  };
  return sources;
}

}  // namespace hvx::entry
