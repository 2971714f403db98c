#pragma once

#include "HVXAgent/neighbours/api/NotYetAvailable.h"
#include "HVXAgent/tunneldelivery/api/HVXOTRKeyStorage.h"

namespace hvx::tunneldelivery {

// Stands in for the OTR session-key store: no stored keys, and no class is ever available; the
// device is never locked. Each change logs "not yet available" once. With nothing stored there
// is nothing for its lock to guard: lock() and unlock() do nothing.
class InertOTRKeyStorage final : public ::HVXOTRKeyStorage {
 public:
  std::optional<std::vector<uint8_t>> sessionKeyForToken(const std::string&) override { return std::nullopt; }
  void storeSessionKeyToken(const std::vector<uint8_t>&, const std::string&) override {
    logNotYetAvailable("HVXOTRKeyStorage", "storeSessionKeyToken");
  }
  void removeSessionKeyForToken(const std::string&) override {
    logNotYetAvailable("HVXOTRKeyStorage", "removeSessionKeyForToken");
  }
  void removeSessionKeyForAllTokenFromMainQueue() override {
    logNotYetAvailable("HVXOTRKeyStorage", "removeSessionKeyForAllTokenFromMainQueue");
  }
  bool isSessionStoreAvailableForDataProtectionClass(uint32_t) override { return false; }
  void loadStoreForDataProtectionClass(uint32_t) override {
    logNotYetAvailable("HVXOTRKeyStorage", "loadStoreForDataProtectionClass");
  }
  void lock() override {}
  void unlock() override {}
  bool isUnderLock() override { return false; }
};

}  // namespace hvx::tunneldelivery
