#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "HVXAgent/store/api/HVXDOutgoingMessage.h"

class HVXDAccount;

namespace hvx::store {

// The daemon's bulk operations over the stored outgoing messages: failing the paired device's
// messages when it is unpaired or a traffic class stops being let through, resending the stored
// urgent messages, handing urgent local messages on when the paired device has room, and the
// start-up and unlock replay of everything stored. Each says its queue.
class StoredOutgoingProcessing : public std::enable_shared_from_this<StoredOutgoingProcessing> {
 public:
  // At most this many messages per pass; a pass that comes back full is followed by another.
  static constexpr int64_t kPassLimit = 10000;
  static constexpr int64_t kUnpairedResponseCode = 14;
  static constexpr int64_t kDisallowedResponseCode = 20;
  static constexpr const char* kUnpairedReason = "Destination device has unpaired";
  static constexpr const char* kDisallowedReason = "Revision lock forced failure";

  // The steps of the start-up replay that belong to the rest of the pipeline: the stored
  // incoming messages, the non-urgent send timer and the resource re-scan (with the defaults).
  // An empty one is left out.
  struct PipelineSteps {
    std::function<void()> processStoredIncomingMessages;
    std::function<void()> updateNonUrgentInternetSendTimer;
    std::function<void()> resourceAvailabilityChanged;
  };

  // `passLimit` the messages one pass reads (kPassLimit unless a test sets a smaller one).
  static std::shared_ptr<StoredOutgoingProcessing> create(PipelineSteps steps, int64_t passLimit = kPassLimit);

  // Fails and deletes the unsent messages of priority `priority` queued for the active paired
  // device whose account is gone or whose service is of a Local type; with `allowedTrafficClasses`,
  // a Local service's messages whose traffic is still let through stay. Each failed message of a
  // service with a push topic is reported once to its clients (code `responseCode`, userInfo
  // {"Reason": reason}, last call). Main queue (asserted); the reads and deletes run on the
  // priority's queue.
  void _processDeletingMessagesWithPriorityReasonResponseCodeAllowedTrafficClasses(
      int64_t priority, const std::string& reason, int64_t responseCode,
      const std::optional<std::set<std::string>>& allowedTrafficClasses);
  // The deleting operation for 300, 200 and 100 with the paired device's allowed traffic
  // classes, or as the device is unpaired. Main queue.
  void _processDisallowedMessages();
  void _processMessagesUponUnpairing();

  // Resends the stored unsent urgent messages: `localOnly`, those of the Local accounts for the
  // active paired device; else those of the accounts of types 1 and 0 queued for no device.
  // Each is deleted after its last call, its clients told the result. The messages of an
  // enabled account still on its way to being registered (as after a restart that lost the
  // registration) stay stored until it is registered or has failed, and are resent then.
  // Main queue.
  void _processStoredOutgoingUrgentMessagesProcessLocalAccounts(bool localOnly);

  // The paired device has room again for urgent local messages (the stored deliveries). Main
  // queue.
  void _handleSpaceBecomingAvailableForUrgentLocalMessagesWithDataProtectionClassesWithMessageTypes(
      const std::optional<std::vector<uint32_t>>& dataProtectionClasses,
      const std::optional<std::vector<int64_t>>& messageTypes);

  // At start-up (`includingClassD`) and after the first unlock: the postponed deletes, the
  // stored incoming messages, every stored outgoing message marked unsent (class D too when
  // asked), the urgent resend, the urgent local messages, the non-urgent send timer and the
  // resource re-scan, in this order. Main queue.
  void _processStoredMessagesIncludingClassD(bool includingClassD);

  StoredOutgoingProcessing(PipelineSteps steps, int64_t passLimit)
      : steps_(std::move(steps)), passLimit_(passLimit) {}

 private:
  struct Failure {
    std::string topic;
    HVXDOutgoingMessage::Ref message;
  };
  struct Selection {
    std::vector<HVXDOutgoingMessage::Ref> plainDeletes;
    std::vector<Failure> failures;
  };

  void readDeletingPass(int64_t priority, const std::string& reason, int64_t responseCode,
                        const std::optional<std::set<std::string>>& allowedTrafficClasses);
  static Selection selectForDeleting(const std::vector<HVXDOutgoingMessage::Ref>& messages,
                                     const std::optional<std::set<std::string>>& allowedTrafficClasses);
  void finishDeletingPass(int64_t priority, const std::string& reason, int64_t responseCode,
                          const std::optional<std::set<std::string>>& allowedTrafficClasses, Selection selection,
                          bool batchWasFull);
  // One pass of the urgent resend; another follows while a pass comes back full and handed
  // some on.
  void resendUrgentPass(const std::vector<std::string>& accountIDs, const std::optional<std::string>& device);
  // Resends the account's urgent messages once its registration has ended (registered or
  // failed), through the account's set-up completion; once per account at a time.
  void resendOnceRegistered(const std::shared_ptr<HVXDAccount>& account, const std::optional<std::string>& device);

  const PipelineSteps steps_;
  const int64_t passLimit_;
  // The accounts whose messages wait for their registration to end.
  std::set<std::string> waitingForRegistration_;
};

}  // namespace hvx::store
