/*
 * Answers each debugging override by looking up one key of a single preference domain through the
 * trusted-domain functions, keeping nothing between calls. Switches go through trustedBool; the
 * timer override fetches the raw value, because it accepts two number kinds.
 */
#include "platform/prefs/HVXDebugging.h"

#include <cmath>
#include <optional>

#include "platform/prefs/TrustedOverrides.h"

namespace {

std::optional<hvx::Value> trustedValue(const char* key) {
  return hvx::trustedDomainValueForKey(kHVXDebuggingPreferencesDomain, key);
}

bool trustedBool(const char* key) { return hvx::trustedDomainBoolForKey(kHVXDebuggingPreferencesDomain, key); }

}  // namespace

bool HVXDebuggingFakeIdentityRegeneration() { return trustedBool("FakeIdentityRegeneration"); }

bool HVXDebuggingShouldForcePhoneRepairTimer() { return trustedBool("ForcePhoneRepairTimer"); }

double HVXDebuggingPhoneRepairTimerOverride() {
  std::optional<hvx::Value> value = trustedValue("PhoneRepairTimerOverride");
  if (!value) return 0;
  // Any number of seconds serves: someone setting it by hand may well write an integer.
  std::optional<double> seconds = value->as<double>();
  // Tried only when the value does not read as a double, so a stored integer 90 becomes 90.0.
  if (!seconds) {
    if (std::optional<int64_t> whole = value->as<int64_t>()) seconds = static_cast<double>(*whole);
  }
  // Infinity, NaN and negative numbers end as 0, the same answer as an absent key, so callers
  // cannot tell these cases apart.
  if (!seconds || !std::isfinite(*seconds) || *seconds < 0) return 0;
  return *seconds;
}

bool HVXDebuggingShouldFakePhoneNumberChallenge() { return trustedBool("FakePhoneNumberChallenge"); }

bool HVXDebuggingShouldFakeEmailChallenge() { return trustedBool("FakeEmailChallenge"); }

bool HVXDebuggingShouldOverrideGDRResponseCode() { return trustedBool("OverrideGDRResponseCode"); }

// A result of 0 may mean a stored 0 or no key; HVXDebuggingShouldOverrideGDRResponseCode tells
// whether an override is wanted at all.
int64_t HVXDebuggingGDRReponseCodeOverride() {
  return hvx::trustedDomainIntForKey(kHVXDebuggingPreferencesDomain, "GDRResponseCodeOverride");
}

bool HVXDebuggingShouldFakeBadSIM() { return trustedBool("FakeBadSIM"); }

bool HVXDebuggingShouldFakeSMSCharge() { return trustedBool("FakeSMSCharge"); }
