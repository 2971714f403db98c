/*
 * Classifies handles by prefix or shape and converts between plain IDs and prefixed URIs. The type
 * is found first, the ID is normalised for that type, and a URI is the type's prefix put before
 * that ID. Comparison and the list conversions are built from the same steps, so a change to the
 * type rules or the normalisation reaches them too.
 */
#include "platform/strings/VZIDs.h"

#include <array>

#include "platform/strings/AsciiCase.h"
#include "platform/strings/AsciiWhitespace.h"
#include "platform/strings/PhoneNumbers.h"

namespace {

constexpr std::string_view kTelPrefix = "tel:";
constexpr std::string_view kMailtoPrefix = "mailto:";
constexpr std::string_view kDevicePrefix = "device:";
constexpr std::string_view kVZTokenPrefix = "token:";

struct PrefixedType {
  std::string_view prefix;
  int64_t type;
};

// The prefixes _stripVZIDPrefix removes; token destinations are not prefixed IDs.
constexpr std::array<PrefixedType, 3> kIDPrefixes{{
    {kTelPrefix, kVZIDTypePhoneNumber},
    {kMailtoPrefix, kVZIDTypeEmail},
    {kDevicePrefix, kVZIDTypeDevice},
}};

// Removes at most one prefix and does not trim, so leading white space hides a prefix from it.
std::string_view withoutIDPrefix(std::string_view id) {
  for (const PrefixedType& p : kIDPrefixes) {
    if (hvx::asciiHasPrefixIgnoringCase(id, p.prefix)) return id.substr(p.prefix.size());
  }
  return id;
}

// The handle without surrounding white space, without the given prefix, and trimmed again.
std::string_view bareHandle(std::string_view id, std::string_view prefix) {
  std::string_view handle = hvx::trimAsciiWhitespace(id);
  if (hvx::asciiHasPrefixIgnoringCase(handle, prefix)) handle.remove_prefix(prefix.size());
  return hvx::trimAsciiWhitespace(handle);
}

}  // namespace

std::string QLStripLoginID(std::string_view login) {
  // The inner trim brings the prefix to the front, and the outer one removes white space behind
  // it: " tel: 555 " gives "555".
  return std::string(hvx::trimAsciiWhitespace(withoutIDPrefix(hvx::trimAsciiWhitespace(login))));
}

std::optional<std::string> HVXCopyIDForDeviceUniqueID(std::string_view deviceUniqueID) {
  if (deviceUniqueID.empty()) return std::nullopt;
  std::string out(kDevicePrefix);
  out.append(deviceUniqueID);
  return out;
}

bool PXAreIDsEquivalent(std::string_view first, std::string_view second) {
  const int64_t type = hvx::_VZIDType(first);
  // Without the test for the unknown type, two empty texts would have equal types and equal IDs
  // and count as equivalent.
  if (type == kVZIDTypeUnknown || type != hvx::_VZIDType(second)) return false;
  return hvx::_IDFromVZIDType(first, type) == hvx::_IDFromVZIDType(second, type);
}

namespace hvx {

std::string _stripVZIDPrefix(std::string_view id) { return std::string(withoutIDPrefix(id)); }

int64_t _VZIDType(std::string_view id) {
  const std::string_view trimmed = trimAsciiWhitespace(id);
  if (trimmed.empty()) return kVZIDTypeUnknown;
  if (asciiHasPrefixIgnoringCase(trimmed, kVZTokenPrefix)) return kVZIDTypeToken;
  for (const PrefixedType& p : kIDPrefixes) {
    if (asciiHasPrefixIgnoringCase(trimmed, p.prefix)) return p.type;
  }
  // The e-mail type is the fallback and needs no "@": "bob" is classified as an e-mail.
  return QLStringIsPhoneNumber(trimmed) ? kVZIDTypePhoneNumber : kVZIDTypeEmail;
}

int64_t _VZBestGuessVZIDType(std::string_view id) { return _VZIDType(id); }

std::string _IDFromVZIDType(std::string_view id, int64_t type) {
  switch (type) {
    case kVZIDTypePhoneNumber:
      // The prefix must go first, since mode 3 removes only white space and punctuation and would
      // keep the letters of "tel:".
      return QLCanonicalizeFormattedString(bareHandle(id, kTelPrefix), kQLFormattedStringPhoneNumber);
    case kVZIDTypeEmail:
      return asciiLowercase(bareHandle(id, kMailtoPrefix));
    case kVZIDTypeDevice:
      return std::string(bareHandle(id, kDevicePrefix));
    case kVZIDTypeToken:
      // Letter case is kept, so token destinations that differ only in the case of their hex
      // digits have different IDs.
      return std::string(trimAsciiWhitespace(id));
    default:
      return std::string(id);
  }
}

std::string _URIFromVZIDType(std::string_view id, int64_t type) {
  std::string_view prefix;
  switch (type) {
    case kVZIDTypePhoneNumber: prefix = kTelPrefix; break;
    case kVZIDTypeEmail: prefix = kMailtoPrefix; break;
    case kVZIDTypeDevice: prefix = kDevicePrefix; break;
    // The ID of a token destination still has its "token:" prefix, so nothing may be added in
    // front.
    case kVZIDTypeToken: return _IDFromVZIDType(id, type);
    default: return std::string(id);
  }
  std::string out(prefix);
  out.append(_IDFromVZIDType(id, type));
  return out;
}

// "555 0100" becomes "tel:5550100", which comes back the same when passed in again.
std::string _bestGuessURI(std::string_view id) { return _URIFromVZIDType(id, _VZBestGuessVZIDType(id)); }

std::vector<std::string> _IDsFromURIs(const std::vector<std::string>& uris) {
  std::vector<std::string> ids;
  ids.reserve(uris.size());
  // An empty URI yields an empty ID rather than being skipped, so positions in the two lists
  // match.
  for (const std::string& uri : uris) ids.push_back(_IDFromVZIDType(uri, _VZIDType(uri)));
  return ids;
}

std::vector<std::string> _URIsFromIDs(const std::vector<std::string>& ids) {
  std::vector<std::string> uris;
  uris.reserve(ids.size());
  for (const std::string& id : ids) uris.push_back(_bestGuessURI(id));
  return uris;
}

}  // namespace hvx
