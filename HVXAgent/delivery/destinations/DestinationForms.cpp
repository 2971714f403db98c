/*
 * Recognizes the text forms a destination can take and takes them apart by prefix. The prefix
 * tests ignore letter case, while the default-paired-device constant must match exactly. A wrong
 * form gives none or false, so callers can try one form after another. "self-token:" does not
 * begin with "token:", so the two never overlap.
 */
#include "HVXAgent/delivery/destinations/DestinationForms.h"

#include "platform/foundation/HVXDeviceProperties.h"
#include "platform/strings/AsciiCase.h"
#include "platform/strings/HexData.h"
#include "platform/strings/TokenURIs.h"

namespace hvx::delivery {

std::optional<SelfTokenDestination> parseSelfTokenDestination(std::string_view destination) {
  if (!asciiHasPrefixIgnoringCase(destination, kSelfTokenDestinationPrefix)) return std::nullopt;
  std::string_view rest = destination.substr(kSelfTokenDestinationPrefix.size());
  // Without a "/", slash is npos and substr takes the whole rest as the token. "self-token:0a1b/x"
  // gives the bytes 0a 1b and the URI "x"; "self-token:0a1b/" gives the same bytes and no URI.
  const size_t slash = rest.find('/');
  SelfTokenDestination parsed;
  std::optional<std::vector<uint8_t>> token = PXDataFromHexString(rest.substr(0, slash));
  // Bad hex still returns a parsed value, with an empty token, so callers must check the token
  // themselves.
  if (token) parsed.token = std::move(*token);
  if (slash != std::string_view::npos && slash + 1 < rest.size()) parsed.uri = std::string(rest.substr(slash + 1));
  return parsed;
}

bool isDefaultPairedDeviceDestination(std::string_view destination) {
  return destination == HVXDefaultPairedDevice;
}

std::optional<std::string> deviceDestinationUniqueID(std::string_view destination) {
  if (!asciiHasPrefixIgnoringCase(destination, kDeviceDestinationPrefix)) return std::nullopt;
  return std::string(destination.substr(kDeviceDestinationPrefix.size()));
}

bool hasTokenDestinationPrefix(std::string_view destination) {
  return asciiHasPrefixIgnoringCase(destination, kTokenDestinationPrefix);
}

std::optional<TokenDestinationParts> parseTokenDestination(std::string_view destination) {
  if (!hasTokenDestinationPrefix(destination)) return std::nullopt;
  std::optional<std::vector<uint8_t>> token;
  std::string uri = _stripPotentialTokenURIWithToken(destination, &token);
  if (!token || token->empty() || uri.empty()) return std::nullopt;
  return TokenDestinationParts{std::move(uri), std::move(*token)};
}

bool isLocalPlaceholderURI(std::string_view uri) { return asciiContainsIgnoringCase(uri, kLocalURIPlaceholder); }

}  // namespace hvx::delivery
