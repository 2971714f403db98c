#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/crypto/CryptoneSymbols.h"
#include "platform/log/LogHandle.h"
#include "platform/value/Data.h"
#include "platform/weaklink/QLWeakLink.h"

namespace hvx::encryption {

inline constexpr hvx::LogHandle kEncryptionLog = OSLogHandleForHVXCategory("Encryption");
inline constexpr hvx::LogHandle kWarningLog = OSLogHandleForHVXCategory("Warning");
inline constexpr hvx::LogHandle kHashStoreLog = OSLogHandleForHVXCategory("HVXMessageHashStore");
inline constexpr hvx::LogHandle kRegistrationLog = OSLogHandleForRegistrationCategory("Registration");
inline constexpr hvx::LogHandle kTransportEncryptionLog = OSLogHandleForTransportCategory("Encryption");
// The paired-device layer's own category.
inline constexpr hvx::LogHandle kLocalPayloadLog = OSLogHandleForHVXCategory("LocalPayloadEncryption");

// A function of the message-protection library, looked up by name. Each call site keeps its
// own lookup in a function-local static, made at its first use and kept for the process (a
// failed lookup is not retried).
template <typename Function>
Function bindCryptoneFunction(std::string_view name) {
  return reinterpret_cast<Function>(QLWeakLinkSymbol(name, kCryptoneLibraryName));
}

// The encryption controller's wrong-queue check for the priority (logs only); nothing when no
// controller exists. Any thread.
void checkEncryptionThreadPriority(int64_t priority);

// "YES" or "NO".
inline const char* yesNo(bool value) { return value ? "YES" : "NO"; }

// AES-CBC with the whole key, a zero IV and PKCS #7 padding (an empty input encrypts to one
// block); none for a key of another length than 16, 24 or 32 bytes, a ciphertext that is not
// whole blocks, or a padding that does not check.
std::optional<hvx::Data> aesCBCWithZeroIV(std::span<const uint8_t> key, std::span<const uint8_t> data, bool encrypt);

}  // namespace hvx::encryption
