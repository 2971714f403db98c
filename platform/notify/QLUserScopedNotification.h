#pragma once

#include <string>
#include <string_view>

// The user's own form of a system-wide notify name: "user.<uid>." followed by the name, so that
// the daemons of different users never share a state. Any thread.
std::string QLUserScopedNotification(std::string_view name);
