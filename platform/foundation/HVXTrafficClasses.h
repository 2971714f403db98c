#pragma once

#include <optional>
#include <set>
#include <string>

// Whether a service's traffic may still go to the paired device while only the traffic classes
// `allowed` are let through: true when the service lists at least one of them. A service that
// lists none (or no list of allowed classes at all) has nothing that is let through. Pure.
bool HVXIsTrafficAllowed(const std::optional<std::set<std::string>>& allowed,
                         const std::optional<std::set<std::string>>& serviceTrafficClasses);
