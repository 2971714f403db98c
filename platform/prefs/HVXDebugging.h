#pragma once

#include <cstdint>

// The foundation library's debugging overrides. Each reads one key of the domain
// kHVXDebuggingPreferencesDomain, on every call (a change on disk is seen at the next call),
// and is honoured only while that domain's file belongs to this process's user or to root and
// is not writable by group or others; otherwise each answers its default (NO or 0) and one
// warning names the refused file. A value of another kind reads as the default. Any thread.

inline constexpr const char* kHVXDebuggingPreferencesDomain = "com.vexlo.registration";

// "FakeIdentityRegeneration": rotate the message-protection identity within minutes.
bool HVXDebuggingFakeIdentityRegeneration();
// "ForcePhoneRepairTimer": the phone repair timer uses HVXDebuggingPhoneRepairTimerOverride.
bool HVXDebuggingShouldForcePhoneRepairTimer();
// "PhoneRepairTimerOverride": seconds, a real or an integer; 0 when absent, negative or not finite.
double HVXDebuggingPhoneRepairTimerOverride();
// "FakePhoneNumberChallenge", "FakeEmailChallenge": registration answers for phone-number and
// e-mail user IDs take the status of "phoneUserCodeOverride" / "emailUserCodeOverride".
bool HVXDebuggingShouldFakePhoneNumberChallenge();
bool HVXDebuggingShouldFakeEmailChallenge();
// "OverrideGDRResponseCode": get-dependent-registrations answers take the result code of
// "GDRResponseCodeOverride" (an integer, 0 when absent).
bool HVXDebuggingShouldOverrideGDRResponseCode();
int64_t HVXDebuggingGDRReponseCodeOverride();
// "FakeBadSIM": the SIM counts as unfit for registration.
bool HVXDebuggingShouldFakeBadSIM();
// "FakeSMSCharge": the carrier counts as charging for the identification SMS.
bool HVXDebuggingShouldFakeSMSCharge();
