// The manager's settings: debugging defaults of "com.vexlo.hvx" (honoured only from a trusted
// file) and the directory server's bag (type 0), read afresh at every call.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string_view>

#include "HVXAgent/encryption/peers/HVXBagUtilities.h"
#include "HVXAgent/encryption/peers/HVXPeerIDManager.h"
#include "platform/log/QLLog.h"
#include "platform/prefs/TrustedOverrides.h"
#include "platform/runtime/Clock.h"
#include "platform/serverbag/HVXServerBag.h"

namespace hvx::encryption {
namespace {

// Overrides from this domain are asked before the bag, so they win over what the server says.
constexpr std::string_view kDebuggingDomain = "com.vexlo.hvx";

constexpr int64_t kMaxSenderRetries = 15;
constexpr int64_t kReceiverRetryIntervalWhenMissing = 300;
constexpr int64_t kMaxReceiverRetryInterval = 1800;
constexpr double kBadSignatureRetryIntervalWhenMissing = 5.0;
// Shorter intervals would retry a refused query in a tight loop; longer than an hour would leave
// its sender waiting for ever, and counts as missing.
constexpr double kMinBadSignatureRetryInterval = 1.0;
constexpr double kMaxBadSignatureRetryInterval = 3600.0;
constexpr int64_t kBadSignatureRetriesWhenMissing = 1;
// More retries of a refused query would never end; above it counts as missing.
constexpr int64_t kMaxBadSignatureRetries = 10;

// May be null, so each reader has to bring its own value for a missing bag.
std::shared_ptr<HVXServerBag> directoryBag() { return HVXServerBag::sharedInstanceForBagType(0); }

// A whole number from the bag: an integer, or a finite real cut towards zero.
std::optional<int64_t> bagInteger(std::string_view key) {
  std::shared_ptr<HVXServerBag> bag = directoryBag();
  if (!bag) return std::nullopt;
  // The integer form is preferred. A real is cut only if there is none: 2.9 gives 2 and -2.9 gives
  // -2.
  if (std::optional<int64_t> whole = bag->int64ForKey(key)) return whole;
  std::optional<double> real = bag->doubleForKey(key);
  if (!real || !std::isfinite(*real)) return std::nullopt;
  // Converting a double outside the range of int64_t is undefined, so values near the ends are
  // replaced before the cast; the bounds lie a little inside the range, which ends near 9.22e18.
  if (*real >= 9.2e18) return std::numeric_limits<int64_t>::max();
  if (*real <= -9.2e18) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(*real);
}

// Values below 1 give 0, values above `max` give `max`.
int64_t clampRetrySetting(int64_t value, int64_t max) {
  // With a maximum of 15, a value of 40 gives 15, 7 stays 7 and -3 gives 0.
  if (value < 1) return 0;
  return value > max ? max : value;
}

}  // namespace

// Without seconds the result is the present moment, which _datePassed already counts as passed.
Date HVXPeerIDManager::timeToCacheKnownResults(std::optional<double> seconds) {
  return Date{platform::Clock::now() + seconds.value_or(0)};
}

double HVXPeerIDManager::timeToCacheNegativeResultsForService(const std::string& service) {
  return HVXBagUtilities::timeToCacheNegativeResultsForService(service);
}

double HVXPeerIDManager::timeToCacheUnknownResultsForService(const std::string& service) {
  return HVXBagUtilities::timeToCacheUnknownResultsForService(service);
}

bool HVXPeerIDManager::shouldUseSelfTokens() {
  if (trustedDomainBoolForKey(kDebuggingDomain, "ForceSelfTokens")) {
    QLWarn("***** Forcing self tokens mode *****");
    return true;
  }
  // A missing, unreadable, zero or negative setting leaves the mode off.
  std::optional<int64_t> selfTokens = bagInteger("vc-disaster-sender-self-tokens");
  return selfTokens && *selfTokens > 0;
}

bool HVXPeerIDManager::isServerBackoffModeActive() {
  // The key is read in exactly this spelling; a preference under another spelling has no effect.
  if (trustedDomainBoolForKey(kDebuggingDomain, "DebiliatedMode")) {
    QLWarn("***** Forcing debiliated mode *****");
    return true;
  }
  std::shared_ptr<HVXServerBag> bag = directoryBag();
  return bag && bag->isInDebilitatedMode();
}

int64_t HVXPeerIDManager::serverBackoffModeMaxSenderRetries() {
  // A missing setting counts as 0, so in backoff mode senders get no ordinary retries unless the
  // server grants some.
  return clampRetrySetting(bagInteger("vc-disaster-sender-max-retries").value_or(0), kMaxSenderRetries);
}

int64_t HVXPeerIDManager::serverBackoffModeReceiverRetryInterval() {
  // In seconds. Without a setting receivers wait 300, and a server value of 7200 is cut to 1800.
  return clampRetrySetting(bagInteger("vc-disaster-receiver-retry-interval").value_or(kReceiverRetryIntervalWhenMissing),
                           kMaxReceiverRetryInterval);
}

bool HVXPeerIDManager::isQueryRetryForBadSignatureEnabled() {
  std::shared_ptr<HVXServerBag> bag = directoryBag();
  if (!bag) return true;
  // The switch may be sent as a boolean or as a number, where 0 is off and anything else on. With
  // no bag or no readable value the recovery stays on.
  if (std::optional<bool> enabled = bag->boolForKey("id-query-bad-signature-retry-enabled")) return *enabled;
  if (std::optional<int64_t> number = bagInteger("id-query-bad-signature-retry-enabled")) return *number != 0;
  return true;
}

double HVXPeerIDManager::queryRetryIntervalForBadSignature() {
  std::shared_ptr<HVXServerBag> bag = directoryBag();
  std::optional<double> seconds = bag ? bag->doubleForKey("id-query-bad-signature-retry-interval") : std::nullopt;
  if (!seconds || !std::isfinite(*seconds) || *seconds > kMaxBadSignatureRetryInterval) {
    return kBadSignatureRetryIntervalWhenMissing;
  }
  return *seconds < kMinBadSignatureRetryInterval ? kMinBadSignatureRetryInterval : *seconds;
}

int64_t HVXPeerIDManager::queryRetryNumberForBadSignature() {
  const std::optional<int64_t> retries = bagInteger("id-query-bad-signature-retry-number");
  if (!retries || *retries > kMaxBadSignatureRetries) return kBadSignatureRetriesWhenMissing;
  return std::max<int64_t>(*retries, 0);
}

bool HVXPeerIDManager::_datePassed(std::optional<Date> date) {
  // No date counts as passed, and so does a date equal to now. The comparison relies on the same
  // clock that timeToCacheKnownResults adds to.
  return !date || date->secondsSince2001 <= platform::Clock::now();
}

}  // namespace hvx::encryption
