/*
 * Splits a session token at its dashes and reads topic, priority, data protection class and
 * connection ID by position. The readers share one splitter and check the number of components
 * first, so a token that is too short gives a logged warning and a fallback.
 */
#include "HVXAgent/tunneldelivery/otr/HVXOTRTokenReaders.h"

#include <limits>
#include <vector>

#include "platform/log/QLLog.h"

namespace hvx::tunneldelivery {
namespace {

// Empty components are kept: "a--b" gives "a", "" and "b", and an empty token gives one empty
// component. The views point into the caller's token and must not outlive it.
std::vector<std::string_view> otrTokenComponents(std::string_view token) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    const size_t dash = token.find('-', start);
    if (dash == std::string_view::npos) {
      parts.push_back(token.substr(start));
      return parts;
    }
    parts.push_back(token.substr(start, dash - start));
    start = dash + 1;
  }
}

std::optional<std::string> otrTokenTopicWarning(std::string_view token, std::string_view warning) {
  auto parts = otrTokenComponents(token);
  if (parts.size() <= 2) {
    QLWarn(warning, token);
    return std::nullopt;
  }
  return std::string(parts[0]);
}

}  // namespace

int32_t HVXOTRTokenComponentValue(std::string_view component) {
  size_t i = 0;
  while (i < component.size() && component[i] == ' ') ++i;
  bool negative = false;
  if (i < component.size() && (component[i] == '+' || component[i] == '-')) negative = component[i++] == '-';
  int64_t value = 0;
  // One more than the largest int32_t, so that "-2147483648" can be held before its sign is
  // applied.
  constexpr int64_t kLimit = int64_t{std::numeric_limits<int32_t>::max()} + 1;
  for (; i < component.size() && component[i] >= '0' && component[i] <= '9'; ++i) {
    // Capping at each digit keeps the 64-bit product from overflowing, however long the component
    // is.
    value = std::min<int64_t>(value * 10 + (component[i] - '0'), kLimit);
  }
  if (negative) return static_cast<int32_t>(-value);
  // A positive value has one less to reach, so "2147483648" becomes 2147483647.
  return static_cast<int32_t>(std::min<int64_t>(value, std::numeric_limits<int32_t>::max()));
}

std::optional<std::string> HVXOTRTopicFromToken(std::string_view token) {
  return otrTokenTopicWarning(token, "_topicFromToken: invalid OTR token %@");
}

std::optional<std::string> HVXOTRStoreTopicFromToken(std::string_view token) {
  return otrTokenTopicWarning(token, "OTRStore: invalid OTR token %@");
}

int32_t HVXOTRPriorityFromToken(std::string_view token) {
  auto parts = otrTokenComponents(token);
  if (parts.size() <= 2) {
    QLWarn("_priorityFromToken: invalid OTR token %@", token);
    return 200;
  }
  return HVXOTRTokenComponentValue(parts[1]);
}

int32_t HVXOTRDataProtectionClassFromToken(std::string_view token) {
  auto parts = otrTokenComponents(token);
  if (parts.size() <= 2) {
    QLWarn("_dataProtectionClassFromToken: invalid OTR token %@", token);
    return 3;
  }
  return HVXOTRTokenComponentValue(parts[2]);
}

std::string HVXOTRConnectionIDFromToken(std::string_view token) {
  auto parts = otrTokenComponents(token);
  if (parts.size() <= 3) {
    QLWarn("_connectionIDFromToken: invalid OTR token %@", token);
    return {};
  }
  // The ID may itself have held dashes, which the splitter cut: "t-200-1-ab-cd" gives "ab_cd".
  std::string id(parts[3]);
  for (size_t k = 4; k < parts.size(); ++k) {
    id += '_';
    id += parts[k];
  }
  return id;
}

}  // namespace hvx::tunneldelivery
