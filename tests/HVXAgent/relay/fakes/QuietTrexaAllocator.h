// A relay allocator that allocates nothing and knows no relay session: every request is dropped
// without calling its handler. Tests and fuzz targets of the allocator's callers derive from it
// and override only what their case looks at.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "HVXAgent/relay/api/HVXTrexaAllocator.h"

namespace hvx::relay::testing {

class QuietTrexaAllocator : public ::HVXTrexaAllocator {
 public:
  void enablePushHandler(bool) override {}
  void setupNewAllocationSessionIDFromIdentityFromURIFromServiceOptionsConnectReadyHandler(
      const std::vector<std::string>&, const std::optional<std::string>&, const std::optional<hvx::Data>&,
      const std::optional<std::string>&, const std::string&, const std::optional<hvx::ValueDictionary>&,
      ConnectReadyHandler) override {}
  void setupNewAllocationToDefaultPairedDeviceConnectReadyHandler(const std::optional<hvx::ValueDictionary>&,
                                                                  ConnectReadyHandler) override {}
  std::optional<std::string> getAdditionalAllocationForAddressSelfAddressRelaySessionID(
      const std::string&, uint32_t, const std::optional<std::string>&) override {
    return std::nullopt;
  }
  std::optional<std::string> getRelaySessionIDForHVXSessionIDPushToken(const std::string&, const hvx::Data&) override {
    return std::nullopt;
  }
  void requestAllocationForRecipient(const std::optional<std::string>&) override {}
  void setInitiatorsAcceptedTokenPushToken(const std::optional<std::string>&,
                                           const std::optional<hvx::Data>&) override {}
  void invalidateSession(const std::string&) override {}
};

}  // namespace hvx::relay::testing
