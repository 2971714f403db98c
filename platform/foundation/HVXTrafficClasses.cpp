/*
 * Tests whether two optional sets of names share a member, stopping at the first match. An absent
 * or empty set on either side gives false.
 */
#include "platform/foundation/HVXTrafficClasses.h"

bool HVXIsTrafficAllowed(const std::optional<std::set<std::string>>& allowed,
                         const std::optional<std::set<std::string>>& serviceTrafficClasses) {
  if (!allowed || !serviceTrafficClasses) return false;
  for (const std::string& trafficClass : *serviceTrafficClasses) {
    if (allowed->count(trafficClass)) return true;
  }
  return false;
}
