#pragma once

#include <optional>
#include <string>
#include <vector>

#include "tests/HVXAgent/encryption/fakes/NullEncryptionHelpers.h"

namespace replay_test {

// Message protection whose only answer is whether the class A keys exist (as the test sets);
// it records the devices it was asked about. Every scheme fails.
class KeyHelpers final : public hvx::test::NullEncryptionHelpers {
 public:
  bool areDataProtectionKeysAvailableForServiceWithDataProtectionClassFromDevice(const std::string&, uint32_t cls,
                                                                                 const std::string& device) override {
    askedFor.push_back(device);
    return keysAvailable && cls == 1;
  }
  bool keysAvailable = true;
  std::vector<std::string> askedFor;
};

}  // namespace replay_test
