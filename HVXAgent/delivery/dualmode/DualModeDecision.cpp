// Whether a request may use the web tunnel: the gates in their order, the server's back-off
// kept in the daemon's preferences, and the draw against the server's percentage.
#include <cmath>
#include <limits>

#include "HVXAgent/delivery/dualmode/DualModeInternal.h"
#include "HVXAgent/delivery/dualmode/PXMessageDelivery_DualMode.h"
#include "platform/foundation/HVXProtocolVersion.h"
#include "platform/prefs/QLPreferences.h"
#include "platform/prefs/SharedPreferenceStore.h"
#include "platform/prefs/TrustedOverrides.h"
#include "platform/runtime/Clock.h"
#include "platform/runtime/Random.h"
#include "platform/serverbag/HVXServerBag.h"
#include "platform/strings/AsciiCase.h"

namespace hvx::delivery {
namespace {

// This pair names a local preference, while the three keys after it are looked up in the server
// bag, each with a built-in default for when the bag has no usable number.
constexpr std::string_view kRegistrationDomain = "com.vexlo.registration";
constexpr std::string_view kForceTunnelKey = "forceReversePushIDQuery";
constexpr std::string_view kMinimumVersionKey = "vpns-hvx-query-min-version";
constexpr std::string_view kPercentageKey = "vpns-hvx-query-percentage";
constexpr std::string_view kWaitTimeKey = "vpns-hvx-query-wait-time";
// Services that never use the tunnel.
constexpr std::string_view kNonTunnelServices[] = {"com.vexlo.qvt", "com.vexlo.private.kq"};

// A number of the bag: an integer or a real; none for any other kind (or a real not finite).
std::optional<double> bagNumber(std::string_view key) {
  std::shared_ptr<HVXServerBag> bag = HVXServerBag::sharedInstanceForBagType(1);
  std::optional<hvx::Value> value = bag ? bag->objectForKey(key) : std::nullopt;
  if (!value) return std::nullopt;
  // The integer kinds are tried before the real. The unsigned read catches values too large for
  // int64_t, and the result is always a double, so very large integers lose their low digits.
  if (std::optional<int64_t> integer = value->int64Value()) return static_cast<double>(*integer);
  if (std::optional<uint64_t> large = value->uint64Value()) return static_cast<double>(*large);
  if (std::optional<double> real = value->doubleValue(); real && std::isfinite(*real)) return real;
  return std::nullopt;
}

// A bag number cut toward zero into the integers, saturating.
int64_t wholeNumber(double number) {
  // Casting a double outside the int64_t range is undefined, so the limits sit just inside it, the
  // real maximum being about 9.223e18. 3.9 gives 3 and -3.9 gives -3. The number must not be NaN,
  // which would pass both tests; callers filter that out with isfinite.
  if (number >= 9.2e18) return std::numeric_limits<int64_t>::max();
  if (number <= -9.2e18) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(number);
}

int64_t minimumVersion() {
  if (std::optional<double> version = bagNumber(kMinimumVersionKey)) {
    QLLog(kWebTunnelLog, "Server Bag provided us with %d Web Tunnel Version", wholeNumber(*version));
    return wholeNumber(*version);
  }
  QLLog(kWebTunnelLog, "Server Bag has no value for Min Version, using the default: %f",
        PXMessageDelivery_DualMode::kDefaultMinimumVersion);
  return wholeNumber(PXMessageDelivery_DualMode::kDefaultMinimumVersion);
}

int64_t percentage() {
  if (std::optional<double> share = bagNumber(kPercentageKey)) {
    QLLog(kWebTunnelLog, "Server Bag provided us with %d Web Tunnel Percentage", wholeNumber(*share));
    return wholeNumber(*share);
  }
  QLLog(kWebTunnelLog, "Server Bag has no value for perfentage, using the default: %f perfcentage",
        PXMessageDelivery_DualMode::kDefaultPercentage);
  return wholeNumber(PXMessageDelivery_DualMode::kDefaultPercentage);
}

// The stored end of the back-off, read as an integer: a real is cut toward zero; another kind
// counts as none.
int64_t storedBackOffEnd() {
  // Zero stands for no back-off, which _isInBackoffMode reads as such. _enterBackOffMode stores a
  // real, so the integer branch serves values stored in another way.
  std::optional<hvx::Value> stored = QLGetDomainValueForKey(platform::kDaemonPreferencesDomain,
                                                            PXMessageDelivery_DualMode::kBackOffDateKey);
  if (!stored) return 0;
  if (std::optional<int64_t> integer = stored->int64Value()) return *integer;
  if (std::optional<double> real = stored->doubleValue(); real && std::isfinite(*real)) return wholeNumber(*real);
  return 0;
}

}  // namespace

double webTunnelWaitTime() {
  // The tunnel request's time-out: under a second every request would time out at once, past
  // five minutes a message could wait for ever; either counts as no value.
  std::shared_ptr<HVXServerBag> bag = HVXServerBag::sharedInstanceForBagType(1);
  if (std::optional<double> seconds = bag ? bag->numberForKeyWithin(kWaitTimeKey, PXMessageDelivery_DualMode::kShortestWaitTime,
                                                                  PXMessageDelivery_DualMode::kLongestWaitTime)
                                          : std::nullopt) {
    QLLog(kWebTunnelLog, "Server Bag provided us with a wait time interval of %f ", *seconds);
    return *seconds;
  }
  QLLog(kWebTunnelLog, "Server Bag has no value for wait time interval , using the default: %f interval",
        PXMessageDelivery_DualMode::kDefaultWaitTime);
  return PXMessageDelivery_DualMode::kDefaultWaitTime;
}

// The first gate that applies decides, so their order matters. The excluded services come before
// the forcing preference, which therefore cannot open the tunnel for them; it does skip all the
// later gates, including the back-off and the draw.
bool PXMessageDelivery_DualMode::_shouldUseDuelDeliveryForMessage(const PXHVXMessage& message) {
  const std::string service = message.underlyingService().value_or("");
  for (std::string_view excluded : kNonTunnelServices) {
    if (asciiEqualIgnoringCase(service, excluded)) {
      QLLog(kWebTunnelLog, "Non NUVO services (Pellux and Pellux Audio) are not supported, denying web tunnel");
      return false;
    }
  }
  if (trustedDomainBoolForKey(kRegistrationDomain, kForceTunnelKey)) {
    QLLog(kWebTunnelLog, "The preference %@ forces a web tunnel ID query", std::string(kForceTunnelKey));
    return true;
  }
  if (message.alwaysForceCellular()) {
    QLLog(kWebTunnelLog, "Device can not use WiFI for delivery, Forcing HTTP to allow Forced Celluar");
    return false;
  }
  // A device at exactly the minimum version passes.
  if (HVXWebTunnelServiceVersionNumber() < minimumVersion()) {
    QLLog(kWebTunnelLog, "We do not meet the version requirements for web tunnel ID queries");
    return false;
  }
  if (message.importanceLevel() != 2) {
    QLLog(kWebTunnelLog, "This query is not important enough to perform a web tunnel ID query");
    return false;
  }
  // Checked late because it can also delete an expired back-off from the preferences; requests
  // refused by an earlier gate leave that value alone.
  if (_isInBackoffMode()) {
    QLLog(kWebTunnelLog, "We are in backoff mode ");
    return false;
  }
  return _randomPercentageChanceForDualDelivery();
}

bool PXMessageDelivery_DualMode::_randomPercentageChanceForDualDelivery() {
  const int64_t share = percentage();
  // Zero needs its own exit, because a draw of 0 would pass the "draw <= share" test below.
  if (share == 0) {
    QLLog(kWebTunnelLog, "Server gave us 0 quota to use this feature");
    return false;
  }
  // The cast to unsigned keeps the remainder from being negative, so the draw runs from 0 to 100.
  // A share of 25 passes for draws 0 to 25, a share of 100 or more passes for every draw, and a
  // negative share for none.
  const int64_t draw = static_cast<int64_t>(static_cast<uint32_t>(platform::Random::next()) % 101);
  QLLog(kWebTunnelLog, "Glazro Was %ld", draw);
  if (draw <= share) {
    QLLog(kWebTunnelLog, "Glazro Sucesss, dual query will be performed");
    return true;
  }
  QLLog(kWebTunnelLog, "Glazro failed");
  return false;
}

bool PXMessageDelivery_DualMode::_isInBackoffMode() {
  const int64_t end = storedBackOffEnd();
  // Covers a missing value, one of the wrong kind, and zero or negative numbers. None of these is
  // removed from the preferences.
  if (end < 1) return false;
  QLLog(kWebTunnelLog, "We have a cached vale for server backoff mode");
  QLLog(kWebTunnelLog, "Back off End Date is %@", hvx::Value(hvx::Date{static_cast<double>(end)}));
  // The stored end has lost its fraction, so the back-off can finish up to a second early: an end
  // stored as 1000.7 is read as 1000 and is over at 1000.5. An expired value is removed, so the
  // next request finds none.
  if (static_cast<double>(end) < platform::Clock::now()) {
    QLLog(kWebTunnelLog, "Back off Interval is in the past, we are good to go");
    QLRemoveDomainValueForKey(platform::kDaemonPreferencesDomain, std::string(kBackOffDateKey));
    return false;
  }
  QLLog(kWebTunnelLog, "Back off Interval is in the future, we are in backoff");
  return true;
}

// The end is counted from now and replaces any stored one, so entering again during a back-off
// moves the end later. Being in the preferences, it also holds after the daemon restarts.
void PXMessageDelivery_DualMode::_enterBackOffMode() {
  const double end = platform::Clock::now() + kBackOffSeconds;
  QLLog(kWebTunnelLog, "Entering web tunnel back-off until %@", hvx::Value(hvx::Date{end}));
  // A failed store is only logged. No copy is kept in memory, so without the stored value there is
  // no back-off.
  if (!QLSetDomainValueForKey(platform::kDaemonPreferencesDomain, std::string(kBackOffDateKey), hvx::Value(end))) {
    QLWarn(kWebTunnelLog, "Cannot store the web tunnel back-off; the next request may use the tunnel again");
  }
}

}  // namespace hvx::delivery
