#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "platform/ipc/AuditToken.h"
#include "platform/value/Value.h"

// Entitlements of the process behind an audit token, from the process's EntitlementPolicy.

// The values of `names` that the process holds, only those present (a boolean, or a list of
// service identifiers each). None when the policy cannot be read (a refused policy file).
// Any thread.
std::optional<hvx::ValueDictionary> QLDAuditTokenTaskCopyValuesForEntitlements(
    const platform::AuditToken& token, const std::vector<std::string_view>& names);

// True only when the process holds `name` with the boolean value true; a list, false or
// absence answer false. Any thread.
bool QLDAuditTokenTaskHasEntitlement(const platform::AuditToken& token, std::string_view name);
