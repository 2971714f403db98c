#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "HVXAgent/accounts/api/AccountSendSide.h"
#include "HVXAgent/core/messaging/MessagingClientChecks.h"
#include "platform/ipc/QLMessageContext.h"
#include "platform/value/Data.h"
#include "platform/value/Value.h"
#include "platform/value/ValueDictionary.h"

namespace hvx::core {

// The daemon's messaging requests that go neither through the outgoing router nor the message
// store: a client's server message, the link-preference and transport-test requests towards
// the paired device, and the daemon's own error messages. Each request reads the calling client
// from the message context's local object; a client that fails its check gets no answer and
// changes nothing. Each request does its work on the main queue: one performed on a priority
// queue (a client that named a priority) moves there first. The neighbours are reached through
// their sharedInstance().
class DaemonMessagingRequests {
 public:
  explicit DaemonMessagingRequests(std::shared_ptr<MessagingClientChecks> clients) : clients_(std::move(clients)) {}

  // Sends `payload` as server command `command` on the account's push topic, when the caller is
  // entitled to messaging for the account's service and the daily server-message budget allows
  // it. The caller hears nothing either way; the outcome is only logged.
  void sendServerMessageCommandUsingAccountWithUniqueIDMessageContext(const std::optional<hvx::ValueDictionary>& payload,
                                                                      const std::optional<hvx::Value>& command,
                                                                      const std::optional<std::string>& accountUniqueID,
                                                                      const QLMessageContext& context);

  // The default paired device's preference for infrastructure Wi-Fi, for the named service only.
  void setPreferInfraWiFiServiceMessageContext(bool preferInfraWiFi, const std::optional<std::string>& service,
                                               const QLMessageContext& context);
  // Stores the service's link preferences and hands them to the default paired device's peer.
  void setLinkPreferencesServiceMessageContext(const std::optional<hvx::ValueDictionary>& preferences,
                                               const std::optional<std::string>& service,
                                               const QLMessageContext& context);
  // Forces an OTR negotiation with the default paired device for the topic; the requesting
  // client alone gets OTRTestCallback:time:error: with the outcome.
  void startOTRTestPriorityMessageContext(const std::optional<std::string>& topic, int64_t priority,
                                          const QLMessageContext& context);
  // Stops and restarts the default paired device's global link; the argument is not used.
  void testCloudTXConnectionMessageContext(const std::optional<std::string>& unused, const QLMessageContext& context);

  // ::HVXDaemon's error-message send (see core/api/HVXDaemon.h). Any queue; the work runs on
  // the main queue (inline when called there). The completion is called on every outcome: with
  // the account's reports, or once with (2, a send error, YES) when the account is missing.
  static void sendErrorMessage(const std::optional<hvx::ValueDictionary>& message,
                               const std::optional<std::string>& fromID, const std::vector<std::string>& destinations,
                               const std::string& accountUniqueID, bool useDictAsTopLevel,
                               const std::optional<hvx::Data>& dataToEncrypt, bool wantsResponse, double timeout,
                               std::optional<int64_t> command, int64_t priority,
                               hvx::accounts::AccountMessageSend::Completion completion);

 private:
  const std::shared_ptr<MessagingClientChecks> clients_;
};

}  // namespace hvx::core
