#pragma once

#include <string>
#include <vector>

#include "HVXAgent/lifecycle/RegistrationOperationGroups.h"

namespace hvx::lifecycle {

// Asks to validate the aliases, after the registration guard: when the vetted handles were
// queried less than a minute ago (before or after now) the local vetting state is trusted and
// already valid aliases are left alone; otherwise the query date is forgotten and every alias is
// validated again. Hands over to `_validateAliases:validateAlreadyValid:`. Main queue.
void _validateAliases(const RegistrationParts& parts, const Account& account, const std::vector<std::string>& aliases);

inline constexpr double kRecentHandlesCheckWindow = 60.0;

}  // namespace hvx::lifecycle
