#pragma once

#include <cstdint>

// How an alert was answered. The numbers are the ones callers compare (0 is the default button).
enum class QLUserNotificationResponse : int64_t {
  defaultButton = 0,
  alternateButton = 1,
  otherButton = 2,
  cancelled = 3,  // dismissed without a button, or no one could answer
};
