#pragma once

#include <cstdint>
#include <string_view>

#include "platform/log/LogHandle.h"

namespace hvx::accounts {

// Where the phone-number repair logs.
inline constexpr hvx::LogHandle kPhoneRepairLog = OSLogHandleForRegistrationCategory("PhoneRepair");

// Keys of the daemon's own preferences. Despite their names the first two hold dates (seconds
// since 2001-01-01 UTC as doubles), not intervals.
inline constexpr const char* kInitialRepairIntervalKey = "InitialRepairInterval";
inline constexpr const char* kLastRepairIntervalKey = "LastRepairInterval";
inline constexpr const char* kTotalRepairCountKey = "TotalRepairCount";
// The forced re-registration marker of version 23 ("ReRegisteredForDevicesv" "%d"), and the
// pending re-registration for a missing sentinel alias.
inline constexpr const char* kForcedReRegisterKeyPrefix = "ReRegisteredForDevicesv";
inline constexpr int kForcedReRegisterVersion = 23;
inline constexpr const char* kReRegisterForAliasRepairKey = "ReRegisterForAliasRepair";

// Server-bag keys (bag type 0) and their defaults, in seconds.
inline constexpr std::string_view kPhoneRepairIntervalBagKey = "phone-registration-retry-interval-seconds";
inline constexpr std::string_view kPhoneRepairMaxIntervalBagKey = "phone-registration-retry-max-interval-seconds";
inline constexpr double kDefaultPhoneRepairInterval = 86400.0;      // 1 day
inline constexpr double kDefaultPhoneRepairMaxInterval = 691200.0;  // 8 days
// The bag's two intervals are taken only within these.
inline constexpr double kShortestPhoneRepairBagInterval = 60.0;
inline constexpr double kLongestPhoneRepairBagInterval = 2592000.0;  // 30 days
// The first firing after installation falls at a random whole second within this span.
inline constexpr int64_t kInitialPhoneRepairSpread = 2592000;  // 30 days

// The service that takes part in the repairs although it is an ad hoc service of type 2, while
// local setup is enabled.
inline constexpr std::string_view kGlimmerkeyPushTopic = "com.vexlo.private.ferrix.glimmerkey";

}  // namespace hvx::accounts
