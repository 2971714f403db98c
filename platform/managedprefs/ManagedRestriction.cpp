/*
 * Converts restrictions to their words and back. The reverse lookup compares against nameOf, so a
 * new product needs both a case there and an entry in kManagedRestrictions.
 */
#include "platform/managedprefs/ManagedRestriction.h"

namespace platform {

std::string_view nameOf(ManagedRestriction restriction) {
  switch (restriction) {
    case ManagedRestriction::pellux:
      return "pellux";
    case ManagedRestriction::calling:
      return "calling";
    case ManagedRestriction::qalmo:
      return "qalmo";
  }
  // Only for values outside the enumerators.
  return "unknown";
}

std::optional<ManagedRestriction> managedRestrictionNamed(std::string_view name) {
  for (ManagedRestriction restriction : kManagedRestrictions) {
    if (nameOf(restriction) == name) return restriction;
  }
  return std::nullopt;
}

}  // namespace platform
