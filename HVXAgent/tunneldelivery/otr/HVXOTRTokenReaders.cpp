/*
 * Reads single parts out of an OTR session token: each reader splits the token anew, logs a
 * warning naming itself when the split fails, and answers its fallback. Numeric parts go through
 * one shared parser that cannot fail, so a fallback number means the token did not split, not that
 * a part was malformed.
 */
#include "HVXAgent/tunneldelivery/otr/HVXOTRTokenReaders.h"

#include <algorithm>
#include <limits>

#include "HVXAgent/pairing/api/HVXOTRSessionToken.h"
#include "platform/log/QLLog.h"

namespace hvx::tunneldelivery {
namespace {

std::optional<std::string> otrTokenTopicWarning(std::string_view token, std::string_view warning) {
  const std::optional<HVXOTRSessionTokenParts> parts = HVXOTRSessionTokenSplit(token);
  if (!parts) {
    QLWarn(warning, token);
    return std::nullopt;
  }
  return parts->topic;
}

}  // namespace

// Parsing stops at the first character that is not a digit: "  42x" gives 42, and "x42" or an
// empty component gives 0.
int32_t HVXOTRTokenComponentValue(std::string_view component) {
  size_t i = 0;
  while (i < component.size() && component[i] == ' ') ++i;
  bool negative = false;
  if (i < component.size() && (component[i] == '+' || component[i] == '-')) negative = component[i++] == '-';
  int64_t value = 0;
  // The limit is one above the largest int32_t so that the most negative value survives the
  // negation below. "2147483648" is held as 2147483648 and comes back as 2147483647; with a
  // leading minus it comes back as -2147483648. Clamping at every digit also keeps the int64_t
  // product from overflowing on long input.
  constexpr int64_t kLimit = int64_t{std::numeric_limits<int32_t>::max()} + 1;
  for (; i < component.size() && component[i] >= '0' && component[i] <= '9'; ++i) {
    value = std::min<int64_t>(value * 10 + (component[i] - '0'), kLimit);
  }
  if (negative) return static_cast<int32_t>(-value);
  return static_cast<int32_t>(std::min<int64_t>(value, std::numeric_limits<int32_t>::max()));
}

std::optional<std::string> HVXOTRTopicFromToken(std::string_view token) {
  return otrTokenTopicWarning(token, "_topicFromToken: invalid OTR token %@");
}

std::optional<std::string> HVXOTRStoreTopicFromToken(std::string_view token) {
  return otrTokenTopicWarning(token, "OTRStore: invalid OTR token %@");
}

int32_t HVXOTRPriorityFromToken(std::string_view token) {
  const std::optional<HVXOTRSessionTokenParts> parts = HVXOTRSessionTokenSplit(token);
  if (!parts) {
    QLWarn("_priorityFromToken: invalid OTR token %@", token);
    return 200;
  }
  return HVXOTRTokenComponentValue(parts->priority);
}

int32_t HVXOTRDataProtectionClassFromToken(std::string_view token) {
  const std::optional<HVXOTRSessionTokenParts> parts = HVXOTRSessionTokenSplit(token);
  if (!parts) {
    QLWarn("_dataProtectionClassFromToken: invalid OTR token %@", token);
    return 3;
  }
  return HVXOTRTokenComponentValue(parts->flag);
}

std::string HVXOTRConnectionIDFromToken(std::string_view token) {
  const std::optional<HVXOTRSessionTokenParts> parts = HVXOTRSessionTokenSplit(token);
  if (!parts || parts->connectionID.empty()) {
    QLWarn("_connectionIDFromToken: invalid OTR token %@", token);
    return {};
  }
  return parts->connectionID;
}

}  // namespace hvx::tunneldelivery
