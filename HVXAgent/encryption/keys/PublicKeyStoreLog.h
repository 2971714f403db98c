#pragma once

#include "platform/log/LogHandle.h"
#include "platform/log/QLLog.h"

namespace hvx::encryption {

// The store's log categories: keys stored, looked up and removed; the purge's per-entry line;
// loading, saving and clearing; identity failures and the state dump.
inline constexpr hvx::LogHandle kPublicKeyStoreLog = OSLogHandleForHVXCategory("PublicKeyStore");
inline constexpr hvx::LogHandle kPublicKeyStorageLog = OSLogHandleForHVXCategory("PublicKeyStorage");
inline constexpr hvx::LogHandle kKeysRegistrationLog = OSLogHandleForRegistrationCategory("Registration");
inline constexpr hvx::LogHandle kKeysWarningLog = OSLogHandleForHVXCategory("Warning");

}  // namespace hvx::encryption
