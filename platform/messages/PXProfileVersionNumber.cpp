/*
 * Gives a built-in protocol number unless a test override is in force, with one mutex guarding the
 * flag and the value so that a reader sees both change together.
 */
#include "platform/messages/PXProfileVersionNumber.h"

#include <mutex>

namespace {

constexpr int64_t kProfileVersionNumber = 2;

std::mutex versionMutex;
// Kept apart from overrideValue because an override may itself be none, which must not read as "no
// override".
bool overridden = false;
std::optional<int64_t> overrideValue;

}  // namespace

std::optional<int64_t> PXProfileVersionNumber() {
  std::lock_guard<std::mutex> lock(versionMutex);
  if (overridden) return overrideValue;
  return kProfileVersionNumber;
}

namespace hvx {

void setProfileVersionNumberForTesting(std::optional<int64_t> version) {
  std::lock_guard<std::mutex> lock(versionMutex);
  overridden = true;
  overrideValue = version;
}

void resetProfileVersionNumberForTesting() {
  std::lock_guard<std::mutex> lock(versionMutex);
  overridden = false;
  overrideValue.reset();
}

}  // namespace hvx
