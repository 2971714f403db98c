#pragma once

#include <string_view>

// The keys of the server's alert that comes with a failed registration (the "alert" dictionary
// of a register answer): the alert's texts, and the action it offers with its button and URL.
inline constexpr std::string_view kHVXRegistrationFailedAlertTitleKey = "title";
inline constexpr std::string_view kHVXRegistrationFailedAlertMessageKey = "message";
inline constexpr std::string_view kHVXRegistrationFailedAlertButtonKey = "button";
inline constexpr std::string_view kHVXRegistrationFailedActionInfoKey = "action";
inline constexpr std::string_view kHVXRegistrationFailedActionButtonKey = "button";
inline constexpr std::string_view kHVXRegistrationFailedActionURLKey = "url";
