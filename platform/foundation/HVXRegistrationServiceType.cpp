/*
 * Reduces the accepted spellings of a registration service to one canonical type string, and turns
 * a type back into its service identifier. HVXRegistrationServiceTypeForString does the matching,
 * first against the product table and then against the generic identifier form. The name lookup,
 * the identifier lookup and the isType family tests go through it, so they accept the same
 * spellings; the generic family test checks the identifier form directly.
 */
#include "platform/foundation/HVXRegistrationServiceType.h"

#include <array>

#include "platform/strings/AsciiCase.h"

namespace {

constexpr std::string_view kFerrixPrefix = "com.vexlo.private.ferrix.";
constexpr std::string_view kScreenSharingInvitation = "com.vexlo.private.ferrix.invitation.screensharing";

struct ProductType {
  std::string_view type;
  std::string_view serviceIdentifier;
};

constexpr std::array<ProductType, 3> kProductTypes{{
    {HVXRegistrationServiceTypeQalmo, "com.vexlo.torvik"},
    {HVXRegistrationServiceTypePellux, "com.vexlo.qvt"},
    {HVXRegistrationServiceTypeCalling, "com.vexlo.private.kq"},
}};

bool isIdentifierCharacter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
         c == '_';
}

bool isGenericIdentifier(std::string_view text) {
  // The size test demands at least one character after the prefix, so the bare prefix names no
  // type.
  if (text.size() <= kFerrixPrefix.size() || !hvx::asciiHasPrefixIgnoringCase(text, kFerrixPrefix)) return false;
  for (char c : text) {
    if (!isIdentifierCharacter(c)) return false;
  }
  return true;
}

// Only `text` is canonicalised. `type` must already be canonical, because the final comparison is
// case-sensitive: "COM.VEXLO.QVT" becomes "Pellux" and then matches.
bool isType(std::string_view text, std::string_view type) {
  std::optional<std::string> canonical = HVXRegistrationServiceTypeForString(text);
  return canonical && *canonical == type;
}

}  // namespace

std::optional<std::string> HVXRegistrationServiceTypeForString(std::string_view text) {
  for (const ProductType& p : kProductTypes) {
    if (hvx::asciiEqualIgnoringCase(text, p.type) || hvx::asciiEqualIgnoringCase(text, p.serviceIdentifier)) {
      return std::string(p.type);
    }
  }
  // Lower-casing gives variants of one identifier a single stored form:
  // "com.vexlo.private.ferrix.Multiplex1" ends in "multiplex1".
  if (isGenericIdentifier(text)) return hvx::asciiLowercase(text);
  return std::nullopt;
}

std::optional<std::string> StringForHVXRegistrationServiceType(std::string_view serviceType) {
  return HVXRegistrationServiceTypeForString(serviceType);
}

std::optional<std::string> HVXRegistrationServiceIdentifierFromServiceType(std::string_view serviceType) {
  std::optional<std::string> type = HVXRegistrationServiceTypeForString(serviceType);
  if (!type) return std::nullopt;
  for (const ProductType& p : kProductTypes) {
    if (*type == p.type) return std::string(p.serviceIdentifier);
  }
  // A generic type has no table row; its canonical form is already the service identifier.
  return type;
}

bool HVXIsQalmoRegistrationServiceType(std::string_view serviceType) {
  return isType(serviceType, HVXRegistrationServiceTypeQalmo);
}

bool HVXIsPelluxRegistrationServiceType(std::string_view serviceType) {
  return isType(serviceType, HVXRegistrationServiceTypePellux);
}

bool HVXIsCallingRegistrationServiceType(std::string_view serviceType) {
  return isType(serviceType, HVXRegistrationServiceTypeCalling);
}

bool HVXIsFerrixRegistrationServiceType(std::string_view serviceType) { return isGenericIdentifier(serviceType); }

bool HVXIsScreenSharingRegistrationServiceType(std::string_view serviceType) {
  // Both identifiers are generic types too, so HVXIsFerrixRegistrationServiceType is also true for
  // them.
  return isType(serviceType, HVXRegistrationServiceTypeScreenSharing) || isType(serviceType, kScreenSharingInvitation);
}
