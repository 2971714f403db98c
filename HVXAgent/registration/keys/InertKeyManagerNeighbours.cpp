/*
 * Answers the key manager's pairing questions with "none" and ignores a request to resume
 * negotiation. The four methods here share one process-wide log flag, so whichever is called first
 * writes the line and later calls are silent.
 */
#include "HVXAgent/registration/keys/InertKeyManagerNeighbours.h"

#include <atomic>

#include "platform/log/QLLog.h"

namespace hvx::registration::keys {

namespace {

// The exchange tests and sets the flag in one atomic step, so simultaneous first calls still log
// once.
void logNotYetAvailable(const char* what) {
  static std::atomic<bool> logged{false};
  if (!logged.exchange(true)) QLLog("%s: pairing and OTR are not yet available", what);
}

}  // namespace

std::optional<std::vector<uint8_t>> InertKeyManagerNeighbours::pairedDevicePublicKey() {
  logNotYetAvailable("pairedDevicePublicKey");
  return std::nullopt;
}

std::optional<std::vector<uint8_t>> InertKeyManagerNeighbours::pairedDevicePublicClassAKey() {
  logNotYetAvailable("pairedDevicePublicClassAKey");
  return std::nullopt;
}

std::optional<std::vector<uint8_t>> InertKeyManagerNeighbours::pairedDevicePublicClassCKey() {
  logNotYetAvailable("pairedDevicePublicClassCKey");
  return std::nullopt;
}

void InertKeyManagerNeighbours::resumeSessionNegotiation() { logNotYetAvailable("resumeSessionNegotiation"); }

}  // namespace hvx::registration::keys
