#pragma once

namespace hvx::accounts {

// The settings application's date-and-time page (docs/formats.md, "Clock warning").
inline constexpr const char* kDateAndTimeSettingsLink = "settings:root=General&path=DATE_AND_TIME";
// At most one clock warning per this many seconds, for the whole daemon.
inline constexpr double kClockWarningInterval = 3600.0;

// Tells the user the device's date and time need to be set, unless a warning was shown less
// than an hour ago (by the wall clock, in either direction). Answering "Settings" opens the
// date-and-time page through the URL-opening service, when there is one. Main queue.
void showClockWarningIfDue();

// Forgets the last warning's date. Tests only.
void resetClockWarningForTesting();

}  // namespace hvx::accounts
