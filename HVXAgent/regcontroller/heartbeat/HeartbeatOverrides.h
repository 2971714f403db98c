#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace hvx::regcontroller::heartbeat_overrides {

// The heartbeats' debugging overrides of the preference domain "com.vexlo.conference", read on
// every call and honoured only from a trusted file (hvx::trustedDomainValueForKey): a file that
// anyone else may write cannot make the device register or query over and over. Any thread.

inline constexpr const char* kDomain = "com.vexlo.conference";

// While the boolean `key` is on: a random whole number of seconds from 70 to 299; else none.
std::optional<int64_t> randomInterval(std::string_view key);
// The integer under `key`; 0 when absent, refused or of another kind.
int64_t integerSeconds(std::string_view key);

}  // namespace hvx::regcontroller::heartbeat_overrides
