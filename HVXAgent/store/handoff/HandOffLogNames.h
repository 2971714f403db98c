#pragma once

#include <cstdint>
#include <string_view>

namespace hvx::store {

// Log names of the hand-off and the stored local deliveries. Pure.
inline std::string_view handOffPriorityName(int64_t priority) {
  if (priority == 300) return "URGENT";
  if (priority == 200) return "Default";
  return "Sync";
}
inline std::string_view handOffClassName(uint32_t dataProtectionClass) {
  if (dataProtectionClass == 0) return "Class C";
  if (dataProtectionClass == 1) return "Class A";
  return "Class D";
}
inline std::string_view yesNo(bool value) { return value ? "YES" : "NO"; }

}  // namespace hvx::store
