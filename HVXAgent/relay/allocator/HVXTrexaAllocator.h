#pragma once

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "HVXAgent/relay/allocator/HVXTrexaAllocateMessage.h"
#include "HVXAgent/relay/allocator/TXAllocation.h"
#include "HVXAgent/relay/api/HVXTrexaAllocationTarget.h"
#include "HVXAgent/relay/api/HVXTrexaAllocator.h"
#include "platform/push/HVXPushHandlerDelegate.h"

class HVXPushHandler;

namespace hvx::relay {

// The relay allocator: sends allocation requests over the delivery controller, listens on the
// relay topic for responses (200) and status pushes (255), and hands each allocation, as a
// session-info dictionary (docs/formats.md, "Relay allocation"), to its session or, for the
// default paired device, to the tunnel controller, both through the target it is handed (none:
// the allocation reaches no one). Main queue.
class HVXTrexaAllocator final : public ::HVXTrexaAllocator,
                                public HVXPushHandlerDelegate,
                                public std::enable_shared_from_this<HVXTrexaAllocator> {
 public:
  static std::shared_ptr<HVXTrexaAllocator> create(std::shared_ptr<HVXTrexaAllocationTarget> target = nullptr);
  ~HVXTrexaAllocator() override;
  const std::shared_ptr<HVXTrexaAllocationTarget>& target() const { return target_; }

  void enablePushHandler(bool enable) override;
  // Returns before the request is made: the peer lookup finishes in a callback, and the allocation
  // is recorded there. The fixed settings, when complete, are used at once instead.
  void setupNewAllocationSessionIDFromIdentityFromURIFromServiceOptionsConnectReadyHandler(
      const std::vector<std::string>& recipientURIs, const std::optional<std::string>& sessionID,
      const std::optional<hvx::Data>& fromIdentity, const std::optional<std::string>& fromURI,
      const std::string& service, const std::optional<hvx::ValueDictionary>& options,
      ConnectReadyHandler handler) override;
  // Ends in the general setup call above, with the account's own URIs as recipients and the
  // device's push token as a filter.
  void setupNewAllocationToDefaultPairedDeviceConnectReadyHandler(const std::optional<hvx::ValueDictionary>& options,
                                                                  ConnectReadyHandler handler) override;
  // Returns the new request's ID, or none when the session has no earlier request or no matching
  // recipient to copy. A selfAddress of 0 means no particular address is asked for.
  std::optional<std::string> getAdditionalAllocationForAddressSelfAddressRelaySessionID(
      const std::string& sessionID, uint32_t selfAddress, const std::optional<std::string>& relaySessionID) override;
  std::optional<std::string> getRelaySessionIDForHVXSessionIDPushToken(const std::string& sessionID,
                                                                     const hvx::Data& pushToken) override;
  void requestAllocationForRecipient(const std::optional<std::string>& sessionID) override;
  void setInitiatorsAcceptedTokenPushToken(const std::optional<std::string>& sessionID,
                                           const std::optional<hvx::Data>& pushToken) override;
  void invalidateSession(const std::string& sessionID) override;
  // Forgets the record on a later turn of the main queue. Any thread.
  void invalidateAllocation(const std::shared_ptr<TXAllocation>& allocation);

  // ---- push listener ----
  void handlerDidReceiveMessageForTopicFromIDMessageContext(const std::shared_ptr<HVXPushHandler>& handler,
                                                            const hvx::ValueDictionary& message,
                                                            const std::string& topic,
                                                            const std::optional<std::string>& fromID,
                                                            const hvx::ValueDictionary& messageContext) override;
  void handlerReceivedOfflineMessagePendingForTopicMessageContext(const std::shared_ptr<HVXPushHandler>& handler,
                                                                  const std::string& topic,
                                                                  const hvx::ValueDictionary& messageContext) override;

  // ---- parts the requests and tests use ----
  // The session-info dictionary of a response payload; none without "U" or "qids".
  static std::optional<hvx::ValueDictionary> sessionInfoFromResponse(const hvx::ValueDictionary& payload);
  // The fixed relay settings of the preferences, as a session-info dictionary, or none.
  static std::optional<hvx::ValueDictionary> _parseTrexaDefaults();
  // Each destination is a dictionary holding a push token "t", a session token "sT" and a URI
  // "tP". The returned string is the ID under which the request is filed in requestIDToSession_.
  std::optional<std::string> _setupAllocationFromURISessionIDOptionsConnectReadyHandler(
      const hvx::Value::Array& destinations, const std::string& fromURI, const std::string& sessionID,
      const hvx::ValueDictionary& options, ConnectReadyHandler handler);
  std::shared_ptr<TXAllocation> _findAllocationForSessionIDRequestIDStr(const std::string& sessionID,
                                                                       const std::string& requestID) const;
  // The caller must check for null and for an empty list before reading the first entry. The
  // pointer does not own the list, so do not hold on to it across a call that adds or removes
  // allocations.
  const std::vector<std::shared_ptr<TXAllocation>>* _findAllocationListForSessionID(const std::string& sessionID) const;
  std::optional<hvx::Data> getPushTokenForRelaySessionIDRelaySessionID(const std::string& sessionID,
                                                                      const std::string& relaySessionID) const;
  const std::map<std::string, std::string>& requestIDToSession() const { return requestIDToSession_; }
  bool isListening() const { return pushHandler_ != nullptr; }

 private:
  explicit HVXTrexaAllocator(std::shared_ptr<HVXTrexaAllocationTarget> target) : target_(std::move(target)) {}

  void _handleAllocateResponse(const hvx::ValueDictionary& payload);
  void _handleStatusPush(const hvx::ValueDictionary& payload);
  void _startTXConnectionForSessionIsInitiatorsAcceptedSession(const hvx::ValueDictionary& sessionInfo,
                                                               bool isInitiatorsAcceptedSession);
  // True means the fixed settings were complete and the connection was started from them, so the
  // caller must not send a request as well.
  bool _startTXConnectionWithDefaults(const std::string& sessionID);
  void _addAllocationForSessionAllocation(const std::string& sessionID, std::shared_ptr<TXAllocation> allocation);
  void _invalidateSession(const std::string& sessionID);
  void _discardAllocation(const std::shared_ptr<TXAllocation>& allocation);
  void _sendQMTMetricsForAllocationStatusHasRecipientAccepted(const std::shared_ptr<TXAllocation>& allocation,
                                                              uint32_t status, bool hasRecipientAccepted);
  TXAllocation::DiscardCallback discardCallback();

  const std::shared_ptr<HVXTrexaAllocationTarget> target_;
  std::shared_ptr<HVXPushHandler> pushHandler_;
  // Filled just before the request is handed to the delivery controller.
  std::map<std::string, std::string> requestIDToSession_;
  // Order matters: the first entry's request is the model that additional allocations are cloned
  // from.
  std::map<std::string, std::vector<std::shared_ptr<TXAllocation>>> sessionToAllocations_;
  std::set<std::string> pendingRecipientsAcceptedSessions_;
  std::map<std::string, hvx::Data> pendingInitiatorsAcceptedSessionsWithToken_;
};

}  // namespace hvx::relay
