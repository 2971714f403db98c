#include "HVXAgent/encryption/peers/HVXBagUtilities.h"

#include <memory>
#include <optional>
#include <string_view>

#include "platform/serverbag/HVXServerBag.h"

namespace {

constexpr double kNegativeCacheSeconds = 120;
constexpr double kUnknownCacheSeconds = 60;
constexpr uint64_t kIDStatusInvalid = 2;

// A result is cached for at most a week: a longer lifetime (or one not finite) counts as none.
constexpr double kLongestCacheSeconds = 7 * 86400;

double positiveBagSeconds(std::string_view key) {
  std::shared_ptr<HVXServerBag> bag = HVXServerBag::sharedInstanceForBagType(1);
  std::optional<double> seconds = bag ? bag->numberForKeyWithin(key, 0, kLongestCacheSeconds) : std::nullopt;
  return seconds && *seconds > 0 ? *seconds : 0;
}

// With "<generalKey>-<service>" at 0 and the general key at 300 the result is 300; with neither
// above 0 it is builtIn. An empty service skips the first step.
double cacheSeconds(const std::string& service, std::string_view generalKey, double builtIn) {
  if (!service.empty()) {
    if (double perService = positiveBagSeconds(std::string(generalKey) + "-" + service)) return perService;
  }
  if (double general = positiveBagSeconds(generalKey)) return general;
  return builtIn;
}

}  // namespace

double HVXBagUtilities::timeToCacheNegativeResultsForService(const std::string& service) {
  return cacheSeconds(service, "tv-peer-lookup-negative-cache-time", kNegativeCacheSeconds);
}

double HVXBagUtilities::timeToCacheUnknownResultsForService(const std::string& service) {
  return cacheSeconds(service, "tv-peer-lookup-unknown-cache-time", kUnknownCacheSeconds);
}

double HVXBagUtilities::timeToCacheResultsForIDStatusForService(uint64_t status, const std::string& service) {
  return status == kIDStatusInvalid ? timeToCacheNegativeResultsForService(service)
                                    : timeToCacheUnknownResultsForService(service);
}
