/*
 * Translates encryption error types into two other numberings by searching small tables, one of
 * explicit pairs and one where the position gives the result.
 */
#include "HVXAgent/encryption/api/HVXEncryptionErrorType.h"

#include <array>
#include <utility>

#include "platform/log/QLLog.h"

namespace {

// 120, 250 and 400 have no pair here, so they end in the warning and give 1.
constexpr std::array<std::pair<int64_t, int64_t>, 11> kMessageLogTypes = {{
    {0, 0}, {100, 29}, {101, 28}, {110, 39}, {200, 40}, {201, 41},
    {300, 42}, {301, 43}, {500, 47}, {600, 48}, {601, 49},
}};

// The order is the mapping: 250 at index 6 gives 7. Inserting or moving an entry renumbers those
// after it.
constexpr std::array<int64_t, 13> kMetricOrder = {100, 101, 110, 120, 200, 201, 250, 300, 301, 400, 500, 600, 601};

}  // namespace

int64_t MessageLogErrorTypeFromHVXEncryptionErrorType(int64_t errorType) {
  for (const auto& [from, to] : kMessageLogTypes) {
    if (from == errorType) return to;
  }
  QLWarn("MessageLogErrorTypeFromHVXEncryptionErrorType unknown/unhandled error type: %ld", errorType);
  return 1;
}

int64_t HVXQMTErrorTypeFromEncryptionErrorType(int64_t errorType) {
  for (size_t i = 0; i < kMetricOrder.size(); ++i) {
    if (kMetricOrder[i] == errorType) return static_cast<int64_t>(i) + 1;
  }
  QLWarn("HVXEncryptionErrorType unknown/unhandled error type: %d", errorType);
  return errorType;
}
