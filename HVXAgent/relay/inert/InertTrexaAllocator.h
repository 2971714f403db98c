/*
 * Answers the relay allocator interface with no relay behind it. The two setup methods log and
 * then pass their handler to refuse, which calls it with one fixed error; the lookups return
 * nullopt, and the remaining calls end after their log line. The class keeps no state, so its
 * methods can be called in any order and any number of times.
 */
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "HVXAgent/neighbours/api/NotYetAvailable.h"
#include "HVXAgent/relay/api/HVXTrexaAllocator.h"

namespace hvx::relay {

// The domain and code together let a handler recognise this refusal without reading the
// description text.
inline constexpr const char* kInertTrexaAllocatorErrorDomain = "TrexaAllocator";
inline constexpr int64_t kInertTrexaAllocatorUnavailableCode = 1;

// Stands in for the relay allocator: allocates nothing, knows no relay session and registers for
// no pushes; each call logs "not yet available" once.
class InertTrexaAllocator final : public ::HVXTrexaAllocator {
 public:
  void enablePushHandler(bool) override { logNotYetAvailable("HVXTrexaAllocator", "enablePushHandler"); }
  // Allocates nothing: the handler, when given, hears so at once.
  void setupNewAllocationSessionIDFromIdentityFromURIFromServiceOptionsConnectReadyHandler(
      const std::vector<std::string>&, const std::optional<std::string>&, const std::optional<hvx::Data>&,
      const std::optional<std::string>&, const std::string&, const std::optional<hvx::ValueDictionary>&,
      ConnectReadyHandler handler) override {
    logNotYetAvailable("HVXTrexaAllocator", "setupNewAllocationSessionID");
    refuse(handler);
  }
  void setupNewAllocationToDefaultPairedDeviceConnectReadyHandler(const std::optional<hvx::ValueDictionary>&,
                                                                  ConnectReadyHandler handler) override {
    logNotYetAvailable("HVXTrexaAllocator", "setupNewAllocationToDefaultPairedDevice");
    refuse(handler);
  }
  std::optional<std::string> getAdditionalAllocationForAddressSelfAddressRelaySessionID(
      const std::string&, uint32_t, const std::optional<std::string>&) override {
    logNotYetAvailable("HVXTrexaAllocator", "getAdditionalAllocationForAddressSelfAddressRelaySessionID");
    return std::nullopt;
  }
  // Returns nullopt silently, without the log line the other overrides write.
  std::optional<std::string> getRelaySessionIDForHVXSessionIDPushToken(const std::string&, const hvx::Data&) override {
    return std::nullopt;
  }
  void requestAllocationForRecipient(const std::optional<std::string>&) override {
    logNotYetAvailable("HVXTrexaAllocator", "requestAllocationForRecipient");
  }
  void setInitiatorsAcceptedTokenPushToken(const std::optional<std::string>&,
                                           const std::optional<hvx::Data>&) override {
    logNotYetAvailable("HVXTrexaAllocator", "setInitiatorsAcceptedTokenPushToken");
  }
  void invalidateSession(const std::string&) override {
    logNotYetAvailable("HVXTrexaAllocator", "invalidateSession");
  }

 private:
  // Runs the handler on the caller's own stack, before the setup call returns, so a caller must
  // have its state ready before it asks for an allocation. An empty handler is skipped, which
  // makes the handler optional in both setup methods.
  static void refuse(const ConnectReadyHandler& handler) {
    if (!handler) return;
    hvx::ValueDictionary userInfo;
    userInfo.set(kHVXErrorDescriptionKey, hvx::Value(std::string("relay allocation is not available")));
    handler(HVXError(kInertTrexaAllocatorErrorDomain, kInertTrexaAllocatorUnavailableCode, std::move(userInfo)));
  }
};

}  // namespace hvx::relay
