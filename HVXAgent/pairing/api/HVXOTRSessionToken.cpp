/*
 * Builds and parses the dash-separated names of OTR sessions. The named form extends the shared
 * one, and the splitter chooses its reading direction by the prefix, copying the pieces into
 * strings that outlive the token.
 */
#include "HVXAgent/pairing/api/HVXOTRSessionToken.h"

#include <vector>

namespace {

constexpr std::string_view kSharedTokenPrefix = "hvxotr-";

// Keeps empty parts, so n dashes always give n + 1 parts: "a--b" yields "a", "" and "b".
std::vector<std::string_view> sessionTokenPartsAtEveryDash(std::string_view token) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (size_t dash = token.find('-'); dash != std::string_view::npos; dash = token.find('-', start)) {
    parts.push_back(token.substr(start, dash - start));
    start = dash + 1;
  }
  parts.push_back(token.substr(start));
  return parts;
}

}  // namespace

std::string HVXOTRSessionTokenCreate(uint32_t priority, uint32_t dataProtectionClass) {
  return "hvxotr-" + std::to_string(priority) + "-" + std::to_string(dataProtectionClass);
}

std::string HVXOTRNamedSessionTokenCreate(uint32_t priority, uint32_t dataProtectionClass,
                                          std::string_view connectionID) {
  return HVXOTRSessionTokenCreate(priority, dataProtectionClass) + "-" + std::string(connectionID);
}

std::optional<HVXOTRSessionTokenParts> HVXOTRSessionTokenSplit(std::string_view token) {
  HVXOTRSessionTokenParts parts;
  if (token.starts_with(kSharedTokenPrefix)) {
    const std::vector<std::string_view> pieces = sessionTokenPartsAtEveryDash(token);
    if (pieces.size() < 3) return std::nullopt;
    parts.shared = true;
    parts.topic = pieces[0];
    parts.priority = pieces[1];
    parts.flag = pieces[2];
    for (size_t i = 3; i < pieces.size(); ++i) {
      // "hvxotr-200-1-ab-cd" gives priority "200", flag "1" and connection ID "ab_cd".
      if (i > 3) parts.connectionID += '_';
      parts.connectionID += pieces[i];
    }
    return parts;
  }
  const size_t last = token.rfind('-');
  // A dash at index 0 leaves nothing before it to search, and last - 1 would wrap around to a
  // search of the whole token.
  if (last == std::string_view::npos || last == 0) return std::nullopt;
  const size_t before = token.rfind('-', last - 1);
  if (before == std::string_view::npos) return std::nullopt;
  // For "a-b-300-1" last is 7 and before is 3, giving topic "a-b", priority "300" and flag "1".
  parts.topic = token.substr(0, before);
  parts.priority = token.substr(before + 1, last - before - 1);
  parts.flag = token.substr(last + 1);
  return parts;
}
