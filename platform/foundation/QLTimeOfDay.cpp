/*
 * Reads the platform clock's current date and converts it to Unix time.
 */
#include "platform/foundation/QLTimeOfDay.h"

#include "platform/runtime/Clock.h"

double QLTimeOfDay() { return platform::Clock::unixTimeFromDate(platform::Clock::now()); }
