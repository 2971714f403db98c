#include "platform/prefs/HVXDebugging.h"

#include <cmath>
#include <optional>

#include "platform/prefs/SharedPreferenceStore.h"

namespace {

std::optional<hvx::Value> trustedValue(const char* key) {
  std::shared_ptr<platform::PreferenceStore> store = platform::SharedPreferenceStore::get();
  if (!store) return std::nullopt;
  return store->trustedValueForKey(kHVXDebuggingPreferencesDomain, key);
}

bool trustedBool(const char* key) {
  std::optional<hvx::Value> value = trustedValue(key);
  return value && value->as<bool>().value_or(false);
}

}  // namespace

bool HVXDebuggingFakeIdentityRegeneration() { return trustedBool("FakeIdentityRegeneration"); }

bool HVXDebuggingShouldForcePhoneRepairTimer() { return trustedBool("ForcePhoneRepairTimer"); }

double HVXDebuggingPhoneRepairTimerOverride() {
  std::optional<hvx::Value> value = trustedValue("PhoneRepairTimerOverride");
  if (!value) return 0;
  // Any number of seconds serves: someone setting it by hand may well write an integer.
  std::optional<double> seconds = value->as<double>();
  if (!seconds) {
    if (std::optional<int64_t> whole = value->as<int64_t>()) seconds = static_cast<double>(*whole);
  }
  if (!seconds || !std::isfinite(*seconds) || *seconds < 0) return 0;
  return *seconds;
}

bool HVXDebuggingShouldFakePhoneNumberChallenge() { return trustedBool("FakePhoneNumberChallenge"); }

bool HVXDebuggingShouldFakeEmailChallenge() { return trustedBool("FakeEmailChallenge"); }

bool HVXDebuggingShouldOverrideGDRResponseCode() { return trustedBool("OverrideGDRResponseCode"); }

int64_t HVXDebuggingGDRReponseCodeOverride() {
  std::optional<hvx::Value> value = trustedValue("GDRResponseCodeOverride");
  if (!value) return 0;
  return value->as<int64_t>().value_or(0);
}

bool HVXDebuggingShouldFakeBadSIM() { return trustedBool("FakeBadSIM"); }

bool HVXDebuggingShouldFakeSMSCharge() { return trustedBool("FakeSMSCharge"); }
