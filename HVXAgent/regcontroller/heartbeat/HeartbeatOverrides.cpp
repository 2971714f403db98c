#include "HVXAgent/regcontroller/heartbeat/HeartbeatOverrides.h"

#include "platform/prefs/TrustedOverrides.h"
#include "platform/runtime/Random.h"

namespace hvx::regcontroller::heartbeat_overrides {

std::optional<int64_t> randomInterval(std::string_view key) {
  if (!hvx::trustedDomainBoolForKey(kDomain, key)) return std::nullopt;
  // A random 32-bit value modulo 230, as the foundation library's secure random number gives it.
  const uint32_t draw = static_cast<uint32_t>(platform::Random::next());
  return 70 + static_cast<int64_t>(draw % 230);
}

int64_t integerSeconds(std::string_view key) { return hvx::trustedDomainIntForKey(kDomain, key); }

}  // namespace hvx::regcontroller::heartbeat_overrides
