/*
 * Fills in a set of HVXDaemon's virtual methods with bodies that return a fixed value or do
 * nothing, so that code taking a daemon can run without the work behind them. The overrides hold
 * no state, take no lock and never call one another, so they need no order of calls among
 * themselves. Control comes back to the caller at once; the error reply alone calls out, through
 * the completion it is given. Since each is marked `override`, a changed signature in HVXDaemon
 * stops the build here instead of leaving a method that no longer overrides.
 */
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "HVXAgent/core/api/HVXDaemon.h"

namespace hvx::bench {

// A daemon for the benchmarks of its neighbours that does nothing of its own: every broadcaster
// is null, broadcasts go nowhere, an error reply is answered as one whose account is missing,
// there are no push topics. A benchmark derives from it and overrides the step it measures.
class QuietDaemon : public ::HVXDaemon {
 public:
  // The broadcasters do not forward to each other, so replacing one changes that one alone: with
  // broadcasterForTopicMessageContext overridden, broadcasterForTopicEntitlementMessageContext
  // still returns null.
  EventProxy broadcasterWithMessageContext(const std::shared_ptr<QLMessageContext>&) override { return nullptr; }
  EventProxy broadcasterForTargetMessageContext(const std::shared_ptr<QLRemoteObject>&,
                                                const std::shared_ptr<QLMessageContext>&) override {
    return nullptr;
  }
  EventProxy broadcasterForLocalObjectMessageContext(const std::shared_ptr<QLLocalObject>&,
                                                     const std::shared_ptr<QLMessageContext>&) override {
    return nullptr;
  }
  EventProxy broadcasterForEntitlementMessageContext(const std::optional<std::string>&,
                                                     const std::shared_ptr<QLMessageContext>&) override {
    return nullptr;
  }
  EventProxy broadcasterForTopicEntitlementCommandMessageContext(const std::optional<std::string>&,
                                                                 const std::optional<std::string>&,
                                                                 std::optional<int64_t>,
                                                                 const std::shared_ptr<QLMessageContext>&) override {
    return nullptr;
  }
  EventProxy broadcasterForTopicEntitlementMessageContext(const std::optional<std::string>&,
                                                          const std::optional<std::string>&,
                                                          const std::shared_ptr<QLMessageContext>&) override {
    return nullptr;
  }
  EventProxy registrationBroadcasterForTopicMessageContext(const std::optional<std::string>&,
                                                           const std::shared_ptr<QLMessageContext>&) override {
    return nullptr;
  }
  EventProxy broadcasterForTopicMessageContext(const std::optional<std::string>&,
                                               const std::shared_ptr<QLMessageContext>&) override {
    return nullptr;
  }
  EventProxy broadcasterForTopicIgnoreServiceListenerMessageContext(const std::optional<std::string>&, bool,
                                                                    const std::shared_ptr<QLMessageContext>&) override {
    return nullptr;
  }
  // The block arrives by value and is destroyed without being run, so a benchmark that counts or
  // waits for work done inside it must override this method.
  void enqueueBroadcastForTopicEntitlementCommandCapabilitiesMessageContext(
      BroadcastBlock, const std::optional<std::string>&, const std::optional<std::string>&, std::optional<int64_t>,
      uint32_t, const std::shared_ptr<QLMessageContext>&) override {}
  void _sendErrorMessageFromIDToDestinationsUsingAccountWithUniqueIDUseDictAsTopLevelDataToEncryptWantsResponseTimeoutCommandPriorityCompletionBlock(
      const std::optional<hvx::ValueDictionary>&, const std::optional<std::string>&, const std::vector<std::string>&,
      const std::string&, bool, const std::optional<hvx::Data>&, bool, double, std::optional<int64_t>, int64_t,
      hvx::accounts::AccountMessageSend::Completion completion) override {
    // Runs on the caller's thread before the method returns, so a completion must not take a
    // non-recursive lock the caller still holds. An empty completion is skipped, as calling an
    // empty function would throw.
    if (completion) completion(2, std::nullopt, true);  // as a daemon without the account answers
  }
  std::set<std::string> _pushTopics() override { return {}; }
  // Does not consult _pushTopics, so overriding that method alone gives this one nothing to do.
  void updateTopics() override {}
  void _updatePushCommandsLocked() override {}
  // Leaves the stored rows as they are, so a benchmark that needs them removed has to do it
  // itself.
  void _cleanupOutgoingMessageDatabase() override {}
  void shutdown() override {}
  // A fixed answer, so the machine's real sleep state cannot change the path a measurement takes.
  uint8_t deviceIsAsleep() const override { return hvx::kDaemonAwake; }
  void logState() override {}
  // Dropped, as every queued broadcast here.
  void enqueueIncomingMessageBroadcastBroadcastDataForTopicEntitlementCommandCapabilitiesMessageContext(
      BroadcastBlock, const std::shared_ptr<HVXIncomingMessageBroadcast>&, const std::optional<std::string>&,
      const std::optional<std::string>&, std::optional<int64_t>, uint32_t,
      const std::shared_ptr<QLMessageContext>&) override {}
};

}  // namespace hvx::bench
