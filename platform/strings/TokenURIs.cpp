/*
 * Joins a push token and a URI into one destination and splits it again. The splitter falls back
 * to the whole input whenever the token part does not parse.
 */
#include "platform/strings/TokenURIs.h"

#include <utility>

#include "platform/strings/AsciiCase.h"
#include "platform/strings/HexData.h"

namespace {

constexpr std::string_view kTokenPrefix = "token:";

}  // namespace

std::optional<std::string> HVXCopyIDForTokenWithURI(const std::vector<uint8_t>& pushToken, std::string_view uri) {
  if (pushToken.empty() || uri.empty()) return std::nullopt;
  std::string out(kTokenPrefix);
  out.append(hvx::hexStringFromData(pushToken));
  out.push_back('/');
  out.append(uri);
  return out;
}

namespace hvx {

std::string _stripPotentialTokenURIWithToken(std::string_view destination,
                                             std::optional<std::vector<uint8_t>>* token) {
  // Cleared before any return, so no token from an earlier call survives a failed split.
  if (token) token->reset();
  if (!asciiHasPrefixIgnoringCase(destination, kTokenPrefix)) return std::string(destination);

  const std::string_view rest = destination.substr(kTokenPrefix.size());
  const size_t slash = rest.find('/');
  // An empty token must be refused here, because the hex decoder accepts empty text as zero bytes.
  if (slash == std::string_view::npos || slash == 0) return std::string(destination);
  std::optional<std::vector<uint8_t>> bytes = PXDataFromHexString(rest.substr(0, slash));
  if (!bytes) return std::string(destination);

  if (token) *token = std::move(*bytes);
  // Later slashes belong to the URI: "token:0A/x/y" gives the byte 10 and "x/y".
  return std::string(rest.substr(slash + 1));
}

}  // namespace hvx
