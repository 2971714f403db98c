// The two message-protection identities the default paired device's control channel is protected
// with: this device's class-D identity and the paired device's public class-D key.
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "HVXAgent/pairing/api/HVXPairingManager.h"
#include "HVXAgent/registration/api/HVXVexloRegistrationKeyManager.h"
#include "HVXAgent/tunnel/UTunController.h"
#include "platform/crypto/CryptoneSymbols.h"
#include "platform/log/QLLog.h"
#include "platform/weaklink/QLWeakLink.h"

namespace hvx::tunnel {
namespace {

constexpr hvx::LogHandle kUTunOptionsLog = OSLogHandleForTransportCategory("UTun");
constexpr int64_t kUTunOptionsProtectionClassD = 2;

}  // namespace

// Collects both identities or returns nothing, so a caller never receives half a pair. A missing
// key manager, pairing manager, key or symbol shows up only in the final check.
std::optional<UTunDefaultPairedDeviceOptions> UTunController::defaultPairdDeviceOptions() {
  UTunDefaultPairedDeviceOptions options;
  if (auto keys = HVXVexloRegistrationKeyManager::sharedInstance()) {
    options.localIdentity = keys->latestCopyCryptoneIdentityForDataProtectionClass(kUTunOptionsProtectionClassD);
  }
  std::optional<hvx::Data> remoteKey;
  if (auto pairing = HVXPairingManager::sharedInstance()) remoteKey = pairing->pairedDevicePublicKey();
  if (remoteKey) {
    // Looked up once, the first time a paired key is present, and kept for the life of the
    // process, including a failed lookup. Without the function the remote identity stays empty.
    static const auto create = reinterpret_cast<CRNPublicIdentityCreateFromDataFunction>(
        QLWeakLinkSymbol("CRNPublicIdentityCreateFromData", kCryptoneLibraryName));
    if (create) {
      CRNError error;
      options.remoteIdentity = create(std::span<const uint8_t>(remoteKey->data(), remoteKey->size()), &error);
      if (!options.remoteIdentity) {
        // Logs the key's size instead of its bytes, which is enough to spot a truncated key.
        QLLog(kUTunOptionsLog, "Failed creating public identity from data: %@  (Error: %@)",
              std::to_string(remoteKey->size()) + " bytes", error.description());
        return std::nullopt;
      }
    }
  }
  // This covers the quiet failures above; only a key that cannot be parsed is logged and returns
  // earlier.
  if (!options.localIdentity || !options.remoteIdentity) return std::nullopt;
  return options;
}

}  // namespace hvx::tunnel
