#pragma once

// Wall-clock seconds since 1970 as a double (the platform clock, so a test's engine moves it).
// Any thread.
double QLTimeOfDay();
