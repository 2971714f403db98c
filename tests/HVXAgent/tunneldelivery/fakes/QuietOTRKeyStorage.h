// An OTR session-key store without keys whose classes are never available and whose device is
// never locked; changes do nothing. Tests derive from it and override what their case looks at.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "HVXAgent/tunneldelivery/api/HVXOTRKeyStorage.h"

namespace hvx::tunneldelivery::testing {

class QuietOTRKeyStorage : public ::HVXOTRKeyStorage {
 public:
  std::optional<std::vector<uint8_t>> sessionKeyForToken(const std::string&) override { return std::nullopt; }
  void storeSessionKeyToken(const std::vector<uint8_t>&, const std::string&) override {}
  void removeSessionKeyForToken(const std::string&) override {}
  void removeSessionKeyForAllTokenFromMainQueue() override {}
  bool isSessionStoreAvailableForDataProtectionClass(uint32_t) override { return false; }
  void loadStoreForDataProtectionClass(uint32_t) override {}
  void lock() override {}
  void unlock() override {}
  bool isUnderLock() override { return false; }
};

}  // namespace hvx::tunneldelivery::testing
