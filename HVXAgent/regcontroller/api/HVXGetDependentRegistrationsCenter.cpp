#include "HVXAgent/regcontroller/api/HVXGetDependentRegistrationsCenter.h"

#include <algorithm>
#include <cmath>
#include <iterator>

#include "platform/serverbag/HVXServerBag.h"

namespace {

constexpr uint64_t kDefaultMaxAuthRetries = 10;
// More re-authentications than this would never end; a larger bag value counts as missing.
constexpr uint64_t kMostAuthRetries = 100;
constexpr double kDefaultAuthRetryInterval = 15;
// A bag value below this (or not a finite number) would retry at once, round after round; one
// above a day would leave the check waiting for ever, and counts as missing.
constexpr double kShortestAuthRetryInterval = 1;
constexpr double kLongestAuthRetryInterval = 86400;

}  // namespace

uint64_t HVXGetDependentMaxAuthRetries() {
  std::shared_ptr<HVXServerBag> bag = HVXServerBag::sharedInstance();
  std::optional<uint64_t> value = bag ? bag->uint64ForKey("gdr-max-auth-retries") : std::nullopt;
  return value && *value <= kMostAuthRetries ? *value : kDefaultMaxAuthRetries;
}

double HVXGetDependentAuthRetryInterval() {
  std::shared_ptr<HVXServerBag> bag = HVXServerBag::sharedInstance();
  std::optional<double> value = bag ? bag->doubleForKey("gdr-auth-retry-interval-seconds") : std::nullopt;
  if (!value) return kDefaultAuthRetryInterval;
  if (!std::isfinite(*value) || *value < kShortestAuthRetryInterval) return kShortestAuthRetryInterval;
  if (*value > kLongestAuthRetryInterval) return kDefaultAuthRetryInterval;
  return *value;
}

bool HVXGetDependentRegistrationsCenter::shouldReAuthenticateForGDRResultCodeRetries(int64_t resultCode,
                                                                                     uint32_t retries) {
  return _shouldReAuthenticateForGDRResultCode(resultCode) && !_hasReachedMaxNumberOfRetries(retries);
}

bool HVXGetDependentRegistrationsCenter::_shouldReAuthenticateForGDRResultCode(int64_t resultCode) {
  return std::find(std::begin(kReAuthenticationCodes), std::end(kReAuthenticationCodes), resultCode) !=
         std::end(kReAuthenticationCodes);
}

bool HVXGetDependentRegistrationsCenter::_hasReachedMaxNumberOfRetries(uint32_t retries) {
  // With a limit of 10, a count of 9 still allows another attempt and 10 does not; a bag value of
  // 0 allows none.
  return retries >= HVXGetDependentMaxAuthRetries();
}
