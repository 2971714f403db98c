/*
 * Maps encryption type numbers to names and back through one shared set of name constants, so the
 * two directions agree on the known types.
 */
#include "platform/messaging/HVXEncryptionType.h"

#include "platform/strings/AsciiCase.h"

namespace {

constexpr std::string_view kOTRName = "otr";
constexpr std::string_view kPublicPrivateName = "pair";
constexpr std::string_view kNoneName = "none";

}  // namespace

std::string HVXEncryptionTypeStringFromEncryptionType(int64_t type) {
  switch (type) {
    case HVXEncryptionTypeOTR:
      return std::string(kOTRName);
    case HVXEncryptionTypePublicPrivate:
      return std::string(kPublicPrivateName);
    case HVXEncryptionTypeNone:
      return std::string(kNoneName);
    default:
      // Reading this name back gives HVXEncryptionTypeUnknown, so a number such as 7 becomes -1
      // after a round trip.
      return "unknown";
  }
}

int64_t HVXEncryptionTypeFromEncryptionTypeString(const std::optional<std::string_view>& name) {
  // Absent and empty differ: no name gives type 2, while an empty name matches none of the
  // constants and gives -1.
  if (!name) return HVXEncryptionTypeNone;
  if (hvx::asciiEqualIgnoringCase(*name, kOTRName)) return HVXEncryptionTypeOTR;
  if (hvx::asciiEqualIgnoringCase(*name, kPublicPrivateName)) return HVXEncryptionTypePublicPrivate;
  if (hvx::asciiEqualIgnoringCase(*name, kNoneName)) return HVXEncryptionTypeNone;
  return HVXEncryptionTypeUnknown;
}
