#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

// The status an OTR session operation answers when the platform offers no OTR primitives.
inline constexpr int32_t kHVXOTRSessionUnavailable = -26276;

// One OTR session with the paired device, as the OTR controller hands it out (shared: the
// controller keeps it cached). Its operations are safe on any thread; the callers run them on
// the encryption queue of the session's priority.
class HVXOTRSession {
 public:
  virtual ~HVXOTRSession() = default;

  // Protects `message` for the paired device and appends the result to `out`. Answers 0 on
  // success; any other status is a failure and leaves `out` as it was.
  virtual int32_t signAndProtect(std::span<const uint8_t> message, std::vector<uint8_t>& out) = 0;
  // Checks and opens what the paired device protected and appends the payload to `out`. Answers
  // 0 on success; any other status is a failure and leaves `out` as it was.
  virtual int32_t verifyAndExpose(std::span<const uint8_t> message, std::vector<uint8_t>& out) = 0;

  // A description without key material, for log lines.
  virtual std::string description() const = 0;
};
