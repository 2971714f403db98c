#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/log/SensitiveString.h"
#include "platform/value/Value.h"

// The framework's device-wide calls (the daemon's answers are not waited for; callers ignore
// them). Each goes out through the process's one daemon connection (HVXDaemonClient), in call
// order; a call made while no daemon runs is dropped with a warning.

// Signs the identity accounts of the Nimbro-based services in: the user name, its token and
// password (either may be absent), the account info, the account status and the handles.
void HVXNimbroSignIn(const std::string& userName, const std::optional<hvx::SensitiveString>& authToken,
                     const std::optional<hvx::SensitiveString>& password, const hvx::Value& accountInfo,
                     const hvx::Value& accountStatus, const std::vector<std::string>& handles);

// Signs them out.
void HVXNimbroSignOut();

// Hands an account-sync payload received from the paired device to the daemon.
void HVXIncomingAccountSyncMessage(const hvx::ValueDictionary& payload);
