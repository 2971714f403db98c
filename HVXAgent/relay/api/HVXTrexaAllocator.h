#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/error/HVXError.h"
#include "platform/instances/SharedInstance.h"
#include "platform/value/Data.h"
#include "platform/value/Value.h"
#include "platform/value/ValueDictionary.h"

// The error domain of allocation requests: 7001 no recipient, 7002 no default paired device.
inline constexpr const char* HVXTrexaAllocatorErrorDomain = "HVXTrexaAllocator";

// The relay allocator: obtains relay allocations over the push connection for sessions and the
// default paired device and hands each to whoever connects through the relay. Created on first
// use during the daemon's deferred start-up. Main queue unless an operation says otherwise.
class HVXTrexaAllocator : public hvx::SharedInstance<HVXTrexaAllocator> {
 public:
  // Called only with an error, when a request cannot be made.
  using ConnectReadyHandler = std::function<void(const std::optional<HVXError>&)>;

  virtual ~HVXTrexaAllocator() = default;

  // Posts to the main queue the switching on or off of the allocator's own push-handler
  // registration and returns at once. Any thread.
  virtual void enablePushHandler(bool enable) = 0;

  // Asks for an allocation for the session (an upper-case UUID) to the devices of the recipient
  // URIs; options may hold "t" (the one expected push token), "qai", "qsi", and an existing
  // allocation's "txip", "txst", "txsk".
  virtual void setupNewAllocationSessionIDFromIdentityFromURIFromServiceOptionsConnectReadyHandler(
      const std::vector<std::string>& recipientURIs, const std::optional<std::string>& sessionID,
      const std::optional<hvx::Data>& fromIdentity, const std::optional<std::string>& fromURI,
      const std::string& service, const std::optional<hvx::ValueDictionary>& options, ConnectReadyHandler handler) = 0;
  virtual void setupNewAllocationToDefaultPairedDeviceConnectReadyHandler(
      const std::optional<hvx::ValueDictionary>& options, ConnectReadyHandler handler) = 0;
  // A further allocation cloned from the session's first request; `selfAddress` 0 is none.
  // Answers the new request's ID, or none.
  virtual std::optional<std::string> getAdditionalAllocationForAddressSelfAddressRelaySessionID(
      const std::string& sessionID, uint32_t selfAddress, const std::optional<std::string>& relaySessionID) = 0;

  // The first relay session ID of the session's allocations that serves the peer token.
  virtual std::optional<std::string> getRelaySessionIDForHVXSessionIDPushToken(const std::string& sessionID,
                                                                             const hvx::Data& pushToken) = 0;
  // The recipient side of the session was accepted: connect what waits, and later ones at once.
  virtual void requestAllocationForRecipient(const std::optional<std::string>& sessionID) = 0;
  virtual void setInitiatorsAcceptedTokenPushToken(const std::optional<std::string>& sessionID,
                                                   const std::optional<hvx::Data>& pushToken) = 0;
  // Forgets the session's allocations on a later turn of the main queue. Any thread.
  virtual void invalidateSession(const std::string& sessionID) = 0;
};
