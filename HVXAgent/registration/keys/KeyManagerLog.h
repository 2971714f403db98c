/*
 * Defines the log handles that the key code writes through, as inline constants so that several
 * sources can include them.
 */
#pragma once

#include "platform/log/LogHandle.h"

namespace hvx::registration::keys {

// The registration-log categories of the key manager.
inline constexpr hvx::LogHandle kKeyManagerLog = OSLogHandleForRegistrationCategory("KeyManager");
inline constexpr hvx::LogHandle kClassKeysLog = OSLogHandleForRegistrationCategory("ClassKeys");
inline constexpr hvx::LogHandle kMigrationLog = OSLogHandleForRegistrationCategory("Migration");
inline constexpr hvx::LogHandle kPairingIdentitiesLog = OSLogHandleForRegistrationCategory("PairingIdentities");
inline constexpr hvx::LogHandle kPairedIdentitiesLog = OSLogHandleForRegistrationCategory("PairedIdentities");
// Has the same category name as kKeyManagerLog but is made by the transport function, so the two
// are not interchangeable.
inline constexpr hvx::LogHandle kTransportKeysLog = OSLogHandleForTransportCategory("KeyManager");

}  // namespace hvx::registration::keys
