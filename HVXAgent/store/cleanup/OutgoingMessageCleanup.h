#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "HVXAgent/store/api/OutgoingDatabaseCleanup.h"

namespace hvx::store {

// The passes of the outgoing-message clean-up over every open store, and the failing of one
// stored message. Response codes of the passes: 12 expired, 9 account unusable, 19 stores over
// their size limit (the largest account's messages), 24 set aside by a paired-device switch,
// 25 waiting longer than the age limit for a paired device other than the current one.
//
// A message that two passes of one run select (expired and old, say) is failed once: its GUID
// is held from the moment it is handed to failing until its delete has been queued, and a
// message already held is skipped.
class OutgoingMessageCleanup final : public OutgoingDatabaseCleanup,
                                     public std::enable_shared_from_this<OutgoingMessageCleanup> {
 public:
  // At most this many messages per pass (the size-limit pass has none), and account GUIDs
  // examined for usability.
  static constexpr int64_t kMessagesPerPass = 2500;
  static constexpr int64_t kAccountsExamined = 5000;
  // The age limit of a message queued for another paired device, unless the daemon preference
  // "pendingMessageTimeout" gives one of at least 1 s.
  static constexpr int64_t kDefaultPendingMessageTimeout = 172800;
  static constexpr int64_t kCommandLocalProxy = 229;

  static std::shared_ptr<OutgoingMessageCleanup> create();

  void run() override;  // _cleanupOutgoingMessageDatabase
  void _failSavedMessagesCleanlyWithResponseCode(const std::vector<HVXDOutgoingMessage::Ref>& messages,
                                                 int64_t responseCode) override;

  // The three parts of a run. The sync (100) queue (asserted).
  void _cleanupOutgoingMessages();
  void _cleanupOutgoingVKMMessages();
  void _cleanupOutgoingExpiredMessages();

  // The size limit in MB from the messaging bag's "max-hvx-database-size": 50 without it, 30
  // for anything below 31, else the value. Main queue (asserted).
  static uint64_t _maxOutgoingDatabasesSizeInMB();

 private:
  OutgoingMessageCleanup() = default;

  // Main queue (asserted): looks up the topics of the message's account and main account, then
  // finishes on the sync queue.
  void _failSavedMessageCleanlyWithResponseCode(const HVXDOutgoingMessage::Ref& message, int64_t responseCode);
  void finishFailing(const HVXDOutgoingMessage::Ref& message, int64_t responseCode,
                     const std::optional<std::string>& topic, const std::optional<std::string>& mainTopic);
  // The unusable-account and size-limit passes, on the sync queue after the main queue's checks.
  void failUnusableAndOversized(const std::vector<std::string>& unusableAccounts, uint64_t limitMB,
                                const std::optional<std::string>& pairedDeviceID);

  std::mutex mutex_;
  std::set<std::string> failing_;  // GUIDs handed to failing whose delete is not yet queued
};

// Installs OutgoingMessageCleanup as the OutgoingDatabaseCleanup factory (halvixd's start-up).
void installOutgoingDatabaseCleanupFactory();

}  // namespace hvx::store
