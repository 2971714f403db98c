/*
 * Stands in for the daemon in tests: asking for a broadcaster yields a listener-protocol encoder
 * whose calls are kept in memory. When an event goes through such a proxy, the encoder hands the
 * encoded call to a callback, which appends it with its audience to a log that the daemon and its
 * proxies share. The log has its own mutex, while mutex_ guards the refusal flag, the push topics,
 * the counters and the error messages. No method here holds both at once, so there is no lock
 * order to keep. Readers get copies, which later recording does not change.
 */
#include "tests/HVXAgent/core/fakes/RecordingDaemon.h"

#include <utility>

#include "HVXAgent/core/ipc/CallKeys.h"
#include "HVXAgent/core/ipc/DaemonListenerProtocolEncoder.h"
#include "platform/value/ValueDictionary.h"

namespace hvx::testing {

RecordingDaemon::EventProxy RecordingDaemon::recordingProxy(Audience audience) {
  {
    // Refusal is decided when the proxy is asked for, so one obtained earlier goes on recording
    // after setRefusesBroadcasts(true). The lock ends with this block, before the encoder is
    // built.
    std::lock_guard<std::mutex> lock(mutex_);
    if (refuses_) return nullptr;
  }
  // The callback holds the log and its own audience, not `this`, so it touches no member of the
  // daemon, not even mutex_.
  return std::make_shared<DaemonListenerProtocolEncoder>(
      [log = log_, audience = std::move(audience)](EncodedCall call) {
        // Taken before the message is moved into the event. A call without a string selector is
        // still recorded, with an empty one.
        std::string selector = call.message.get<std::string>(kCallSelectorKey).value_or("");
        std::lock_guard<std::mutex> lock(log->mutex);
        // The audience is copied, not moved, because one proxy may send many events.
        log->events.push_back(Event{audience, std::move(selector), std::move(call.message)});
      });
}

RecordingDaemon::EventProxy RecordingDaemon::broadcasterWithMessageContext(
    const std::shared_ptr<QLMessageContext>& context) {
  // The values follow the field order of Audience, so reordering that struct would shift them here
  // and in the methods below. Only the presence of a context is kept, not the context;
  // capabilities is left at 0.
  return recordingProxy({"broadcasterWithMessageContext", {}, {}, {}, false, context != nullptr});
}

RecordingDaemon::EventProxy RecordingDaemon::broadcasterForTargetMessageContext(
    const std::shared_ptr<QLRemoteObject>&, const std::shared_ptr<QLMessageContext>& context) {
  // The target is not recorded, so a test sees that this broadcaster was used but not for which
  // object.
  return recordingProxy({"broadcasterForTargetMessageContext", {}, {}, {}, false, context != nullptr});
}

RecordingDaemon::EventProxy RecordingDaemon::broadcasterForLocalObjectMessageContext(
    const std::shared_ptr<QLLocalObject>&, const std::shared_ptr<QLMessageContext>& context) {
  return recordingProxy({"broadcasterForLocalObjectMessageContext", {}, {}, {}, false, context != nullptr});
}

RecordingDaemon::EventProxy RecordingDaemon::broadcasterForEntitlementMessageContext(
    const std::optional<std::string>& entitlement, const std::shared_ptr<QLMessageContext>& context) {
  return recordingProxy({"broadcasterForEntitlementMessageContext", {}, entitlement, {}, false, context != nullptr});
}

RecordingDaemon::EventProxy RecordingDaemon::broadcasterForTopicEntitlementCommandMessageContext(
    const std::optional<std::string>& topic, const std::optional<std::string>& entitlement,
    std::optional<int64_t> command, const std::shared_ptr<QLMessageContext>& context) {
  return recordingProxy(
      {"broadcasterForTopicEntitlementCommandMessageContext", topic, entitlement, command, false, context != nullptr});
}

RecordingDaemon::EventProxy RecordingDaemon::broadcasterForTopicEntitlementMessageContext(
    const std::optional<std::string>& topic, const std::optional<std::string>& entitlement,
    const std::shared_ptr<QLMessageContext>& context) {
  return recordingProxy(
      {"broadcasterForTopicEntitlementMessageContext", topic, entitlement, {}, false, context != nullptr});
}

RecordingDaemon::EventProxy RecordingDaemon::registrationBroadcasterForTopicMessageContext(
    const std::optional<std::string>& topic, const std::shared_ptr<QLMessageContext>& context) {
  // Same fields as broadcasterForTopicMessageContext; just the broadcaster name tells the two
  // apart in the log.
  return recordingProxy({"registrationBroadcasterForTopicMessageContext", topic, {}, {}, false, context != nullptr});
}

RecordingDaemon::EventProxy RecordingDaemon::broadcasterForTopicMessageContext(
    const std::optional<std::string>& topic, const std::shared_ptr<QLMessageContext>& context) {
  return recordingProxy({"broadcasterForTopicMessageContext", topic, {}, {}, false, context != nullptr});
}

RecordingDaemon::EventProxy RecordingDaemon::broadcasterForTopicIgnoreServiceListenerMessageContext(
    const std::optional<std::string>& topic, bool ignoreServiceListener,
    const std::shared_ptr<QLMessageContext>& context) {
  return recordingProxy({"broadcasterForTopicIgnoreServiceListenerMessageContext", topic, {}, {},
                         ignoreServiceListener, context != nullptr});
}

void RecordingDaemon::enqueueBroadcastForTopicEntitlementCommandCapabilitiesMessageContext(
    BroadcastBlock block, const std::optional<std::string>& topic, const std::optional<std::string>& entitlement,
    std::optional<int64_t> command, uint32_t capabilities, const std::shared_ptr<QLMessageContext>& context) {
  EventProxy proxy = recordingProxy(
      {"enqueueBroadcast", topic, entitlement, command, false, context != nullptr, capabilities});
  // Runs on the caller's thread before this method returns and with no lock held, so the block may
  // call back into the daemon. An empty block is skipped.
  if (block) block(proxy);
}

void RecordingDaemon::
    _sendErrorMessageFromIDToDestinationsUsingAccountWithUniqueIDUseDictAsTopLevelDataToEncryptWantsResponseTimeoutCommandPriorityCompletionBlock(
        const std::optional<ValueDictionary>& message, const std::optional<std::string>& fromID,
        const std::vector<std::string>& destinations, const std::string& accountUniqueID, bool useDictAsTopLevel,
        const std::optional<Data>&, bool wantsResponse, double timeout, std::optional<int64_t> command,
        int64_t priority, accounts::AccountMessageSend::Completion completion) {
  std::lock_guard<std::mutex> lock(mutex_);
  // The data to encrypt is not kept. The completion sits behind a shared_ptr, so all copies given
  // out by errorMessages() refer to the same one.
  errorMessages_.push_back(ErrorMessage{message, fromID, destinations, accountUniqueID, useDictAsTopLevel,
                                        wantsResponse, timeout, command, priority,
                                        std::make_shared<accounts::AccountMessageSend::Completion>(std::move(completion))});
}

std::vector<RecordingDaemon::ErrorMessage> RecordingDaemon::errorMessages() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return errorMessages_;
}

std::set<std::string> RecordingDaemon::_pushTopics() {
  std::lock_guard<std::mutex> lock(mutex_);
  return pushTopics_;
}

void RecordingDaemon::setPushTopics(std::set<std::string> topics) {
  std::lock_guard<std::mutex> lock(mutex_);
  pushTopics_ = std::move(topics);
}

void RecordingDaemon::updateTopics() {
  std::lock_guard<std::mutex> lock(mutex_);
  ++updateTopics_;
}

void RecordingDaemon::_updatePushCommandsLocked() {
  // Takes mutex_ itself, whatever the suffix of the name suggests, so a caller must not already
  // hold it.
  std::lock_guard<std::mutex> lock(mutex_);
  ++updatePushCommands_;
}

void RecordingDaemon::_cleanupOutgoingMessageDatabase() {
  std::lock_guard<std::mutex> lock(mutex_);
  ++cleanups_;
}

void RecordingDaemon::shutdown() {
  std::lock_guard<std::mutex> lock(mutex_);
  // Only counts the call: proxies still record and broadcasters are still given out afterwards.
  ++shutdowns_;
}

void RecordingDaemon::setRefusesBroadcasts(bool refuses) {
  std::lock_guard<std::mutex> lock(mutex_);
  refuses_ = refuses;
}

std::vector<RecordingDaemon::Event> RecordingDaemon::events() const {
  std::lock_guard<std::mutex> lock(log_->mutex);
  return log_->events;
}

std::vector<std::string> RecordingDaemon::selectors() const {
  // The log's mutex and not mutex_, because proxies append under it from whichever thread sends.
  std::lock_guard<std::mutex> lock(log_->mutex);
  std::vector<std::string> names;
  for (const auto& event : log_->events) names.push_back(event.selector);
  return names;
}

int RecordingDaemon::updateTopicsCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return updateTopics_;
}

int RecordingDaemon::updatePushCommandsCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return updatePushCommands_;
}

int RecordingDaemon::cleanupCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return cleanups_;
}

int RecordingDaemon::shutdownCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return shutdowns_;
}

// Empties the log in place, so proxies already given out keep recording into the one that is read
// here. The refusal flag, the push topics and the error messages keep their values. The two locks
// are taken one after the other, so an event sent meanwhile can survive the clearing.
void RecordingDaemon::clear() {
  {
    std::lock_guard<std::mutex> lock(log_->mutex);
    log_->events.clear();
  }
  std::lock_guard<std::mutex> lock(mutex_);
  updateTopics_ = updatePushCommands_ = cleanups_ = shutdowns_ = 0;
}

}  // namespace hvx::testing
