/*
 * Translates codes into metric values by arithmetic for contiguous runs and by a table for the
 * rest; an unmatched code is logged and passed through.
 */
#include "HVXAgent/delivery/api/HVXQMTCodeMaps.h"

#include <optional>

#include "platform/log/QLLog.h"

namespace {

// The server codes that are not a plain offset of their neighbours.
struct CodePair {
  int64_t response;
  int64_t metric;
};
// Together with the two ranges in metricForResponse, these pairs use each metric value from 0 to
// 77 exactly once, so a new code needs a value above 77 to stay distinct.
constexpr CodePair kFixedCodes[] = {
    {0, 1},       {1, 0},       {200, 2},     {1000, 70},   {5035, 41},   {5036, 42},   {5037, 43},
    {5038, 44},   {5039, 38},   {5040, 39},   {5041, 40},   {5046, 45},   {5047, 46},   {5048, 47},
    {5051, 48},   {5052, 49},   {5055, 76},   {5068, 58},   {5076, 64},   {5078, 59},   {5079, 60},
    {5080, 61},   {5085, 65},   {5086, 66},   {5087, 67},   {5088, 68},   {5089, 62},   {5090, 63},
    {5092, 69},   {5099, 75},   {6000, 71},   {7000, 77},   {8000, 72},   {10000, 73},  {20000, 74},
};

// An empty result means unknown; it can't be signalled by 0, which is the metric of response 1.
std::optional<int64_t> metricForResponse(int64_t code) {
  // 5000 gives 3 and 5034 gives 37; in the next range 5057 gives 50 and 5064 gives 57.
  if (code >= 5000 && code <= 5034) return code - 4997;
  if (code >= 5057 && code <= 5064) return code - 5007;
  for (const CodePair& pair : kFixedCodes) {
    if (pair.response == code) return pair.metric;
  }
  return std::nullopt;
}

}  // namespace

int64_t HVXQMTResponseCodeFromPXResponseCode(int64_t responseCode) {
  if (std::optional<int64_t> metric = metricForResponse(responseCode)) return *metric;
  QLWarn("PXResponseCode unknown/unhandled response code: %ld", responseCode);
  return responseCode;
}

int64_t HVXQMTRegistrationErrorFromRegistrationError(int64_t registrationError) {
  if (registrationError >= -2 && registrationError <= 32) return registrationError + 2;
  QLWarn("HVXRegistrationError unknown/unhandled error code: %ld", registrationError);
  return registrationError;
}
