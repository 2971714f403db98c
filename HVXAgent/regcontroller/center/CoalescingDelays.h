#pragma once

// The registration center's coalescing delays (a burst of calls gives one request, after the
// last) may be shortened for a test rig: "RegistrationCoalescingDelayScale" of
// "com.vexlo.registration", a real or integer number above 0 and at most 1, multiplies them.
// It is a trusted debugging override (platform/prefs/TrustedOverrides.h), read at each use;
// absent, refused or out of range, the delays are the production ones. The throttle's and the
// retries' back-offs never scale.
namespace hvx::regcontroller {

inline constexpr const char* kCoalescingDelayScaleDomain = "com.vexlo.registration";
inline constexpr const char* kCoalescingDelayScaleKey = "RegistrationCoalescingDelayScale";

// `productionSeconds` times the override's scale (1 without one).
double coalescingDelay(double productionSeconds);

}  // namespace hvx::regcontroller
