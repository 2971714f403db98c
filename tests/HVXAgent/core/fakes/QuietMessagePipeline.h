// A message pipeline that processes and sends nothing: every report is dropped. Tests derive
// from it and override only what their case looks at.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "HVXAgent/core/api/DaemonMessagePipeline.h"

namespace hvx::core::testing {

// Each override has an empty body and forwards nothing, so a call made through the base returns at
// once with its arguments unread. A derived test sees a call only if it overrides that very
// method.
class QuietMessagePipeline : public ::hvx::core::DaemonMessagePipeline {
 public:
  // With `override` here and on the methods below, a signature changed in the base stops the build
  // instead of leaving an unrelated overload behind.
  void _cleanupOutgoingMessageDatabase() override {}
  void _processStoredMessagesIncludingClassD(bool) override {}
  void _processOutgoingNonUrgentInternetMessages() override {}
  void _resourceAvailabilityChangedForIdentifiersPrioritiesDataProtectionClasses(
      const std::vector<std::string>&, const std::optional<std::vector<int64_t>>&,
      const std::optional<std::vector<uint64_t>>&) override {}
  // The second string is optional, unlike the topic before it, so an override has to allow for its
  // absence before reading it.
  void handlerDidReceiveMessageForTopicFromIDMessageContext(const hvx::ValueDictionary&, const std::string&,
                                                            const std::optional<std::string>&,
                                                            const hvx::ValueDictionary&) override {}
  void deliveryControllerDidReceiveLocalMessage(const HVXLocalIncomingMessage&) override {}
  void handlerReceivedOfflineMessagePendingForTopicMessageContext(const std::string&,
                                                                  const hvx::ValueDictionary&) override {}
  void handlerReceivedNoStorageResponseForTopicMessageContext(const std::string&,
                                                              const hvx::ValueDictionary&) override {}
  void _processMessagesUponUnpairing() override {}
  void _processDisallowedMessages() override {}
  // The set is borrowed by reference; an override that wants it after the call has to copy it.
  void clientSetUpForServices(const std::set<std::string>&) override {}
  void servicesLeftWithoutClients(const std::set<std::string>&) override {}
};

}  // namespace hvx::core::testing
