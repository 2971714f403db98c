/*
 * Keeps outgoing messages as rows in memory, so that a test can set up store contents and then see
 * what a clean-up asked for and what it removed. A test fills the rows and their flags directly;
 * the limited reads filter them through one shared helper, which builds messages from the rows
 * that match. Deletes of outgoing messages take rows out of the same list, so a later read no
 * longer finds them. The main reads also log their arguments in call order. The map at the end
 * hands out these stores by data protection class.
 */
#pragma once

#include <algorithm>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "HVXAgent/store/api/HVXDMessageStore.h"
#include "HVXAgent/store/api/HVXDMessageStoreMap.h"
#include "HVXAgent/store/map/MessageStoreMapOperations.h"
#include "platform/runtime/Clock.h"

namespace hvx::test {

// One stored outgoing message of the fake store, with the two row flags.
struct FakeRow {
  HVXDOutgoingMessage::Properties properties;
  // No method here sets either flag, since the mark calls have empty bodies; a test sets them on
  // the row itself.
  bool sent = false;
  bool pendingDelete = false;
};

// An outgoing store in memory answering the reads of the clean-up as the real store's queries
// do, and recording the limits and devices it was asked with. The test's thread.
class FakeOutgoingStore final : public ::HVXDMessageStore {
 public:
  explicit FakeOutgoingStore(uint32_t dataProtectionClass) : class_(dataProtectionClass) {}
  // Its rows are in memory only: nothing to wait for.
  void performWhenStoredMessagesDurable(platform::Queue, std::function<void()> block) override {
    // Runs the block on the caller's thread before returning and ignores the queue, so a caller
    // must not hold a non-recursive lock that the block also takes. An empty function is skipped,
    // because calling one would throw.
    if (block) block();
  }

  // List order is also result order: reads walk from the front, so a limit keeps the rows added
  // first.
  std::list<FakeRow> rows;  // a list: the clean-up deletes thousands of rows one by one
  // Set by the test and not derived from the rows, so deleting rows does not lower it.
  int64_t sizeInMB = 0;
  // An absent device or account is written as "-": two accounts, no device and a limit of 100 give
  // "unsentForAccounts 2 - 100". The size and largest-account queries add no entry.
  std::vector<std::string> reads;  // "<read> <argument>" in order
  std::vector<std::string> deletedIncoming;  // "<guid>", or "<guid> on <topic>"

  uint32_t dataProtectionClass() const override { return class_; }

  // The completion is dropped without being called, so code that waits for it would not continue.
  void storeOutgoingMessageWithSendParametersGuidCanSendCanBypassSimilarMessagesFromQueueCompletionBlock(
      const HVXSendParameters&, const std::string&, bool, bool, platform::Queue, OutgoingCompletion) override {}
  void storeIncomingMessageForTopicFromIDIsLocalCompletionBlock(const hvx::ValueDictionary&, const std::string&,
                                                                const std::optional<std::string>&, bool,
                                                                IncomingCompletion) override {}
  void markOutgoingMessageWithGUIDAsSent(const std::string&, bool) override {}
  void markAllOutgoingMessagesAsUnsent() override {}
  void markLocalDestinationDeviceUUIDForAccountsDeviceUUID(const Strings&, const std::optional<std::string>&) override {}
  void markAllMessageAsPendingDeleteForAccountsWithDestinationDevice(const Strings&,
                                                                     const std::optional<std::string>&) override {}
  void deleteOutgoingMessageWithGUIDAlternateGUID(const std::string& guid, const std::optional<std::string>&) override {
    // Removes every row with this GUID, whatever its flags; an unknown GUID changes nothing.
    rows.remove_if([&](const FakeRow& row) { return row.properties.guid == guid; });
  }
  void deleteOutgoingMessageWithGUIDAlternateGUIDOnAccounts(const std::string& guid, const std::optional<std::string>&,
                                                           const Strings& accountGUIDs) override {
    // A row without an account never counts as listed, and an empty account list matches no row.
    auto listed = [&](const std::optional<std::string>& account) {
      return account && std::find(accountGUIDs.begin(), accountGUIDs.end(), *account) != accountGUIDs.end();
    };
    // Either account is enough: a row with account "a" and main account "b" goes when the list
    // holds only "b".
    rows.remove_if([&](const FakeRow& row) {
      return row.properties.guid == guid && (listed(row.properties.accountGUID) || listed(row.properties.mainAccountGuid));
    });
  }
  void deleteIncomingMessageWithGUID(const std::string& guid) override { deletedIncoming.push_back(guid); }
  void deleteIncomingMessageWithGUIDOnTopic(const std::string& guid, const std::string& topic) override {
    deletedIncoming.push_back(guid + " on " + topic);
  }
  void updateInternalMigrationVersionOnDatabaseWithValue(int32_t) override {}

  std::optional<OutgoingMessages> allOutgoingMessagesOnAccountGUIDLocalDestinationDeviceID(
      const std::optional<std::string>& accountGUID, const std::optional<std::string>& deviceID) override {
    reads.push_back("onAccount " + accountGUID.value_or("-") + " " + deviceID.value_or("-"));
    // Sent rows are included here, unlike in the unsent reads. Optionals are compared whole, so
    // passing no device selects rows that have no device, not rows of any device.
    return select([&](const FakeRow& row) {
      return !row.pendingDelete && row.properties.accountGUID == accountGUID &&
             row.properties.localDestinationDeviceUUID == deviceID;
    }, INT64_MAX);
  }
  std::optional<OutgoingMessages> allExpiredOutgoingMessages(int64_t limit) override {
    reads.push_back("expired " + std::to_string(limit));
    // Read once before the scan, so all rows are judged against the same instant. A row expiring
    // exactly then is not yet expired, and one without an expiration date never is.
    const double now = platform::Clock::now();
    return select([&](const FakeRow& row) {
      return unsent(row) && row.properties.expirationDate && row.properties.expirationDate->secondsSince2001 < now;
    }, limit);
  }
  std::optional<OutgoingMessages> allUnsentOutgoingMessagesForAccountsLocalDestinationDeviceIDHardLimit(
      const Strings& accountGUIDs, const std::optional<std::string>& deviceID, int64_t limit) override {
    reads.push_back("unsentForAccounts " + std::to_string(accountGUIDs.size()) + " " + deviceID.value_or("-") + " " +
                    std::to_string(limit));
    // The device ID is only logged and does not narrow the result. The limit covers all the listed
    // accounts together, not each one.
    return select([&](const FakeRow& row) {
      return unsent(row) && row.properties.accountGUID &&
             std::find(accountGUIDs.begin(), accountGUIDs.end(), *row.properties.accountGUID) != accountGUIDs.end();
    }, limit);
  }
  std::optional<OutgoingMessages> allUnsentOutgoingMessagesForAccountsPriorityLocalDestinationDeviceIDHardLimit(
      const Strings&, int64_t, const std::optional<std::string>&, int64_t) override {
    return std::nullopt;
  }
  std::optional<OutgoingMessages> allUnsentOutgoingMessagesForAccountsLocalDestinationDeviceIDPriorityHardLimitWantsPayloadMessageType(
      const Strings&, const std::optional<std::string>&, int64_t, int64_t, bool, int64_t) override {
    return std::nullopt;
  }
  std::optional<OutgoingMessages> allOutgoingMessagesPendingDeleteWithLimit(int64_t limit) override {
    reads.push_back("pendingDelete " + std::to_string(limit));
    return select([](const FakeRow& row) { return row.pendingDelete; }, limit);
  }
  std::optional<OutgoingMessages> outgoingMessagesWithEnqueueDateOlderThanNotToDestinationDeviceIDAndLimit(
      int64_t time, const std::optional<std::string>& deviceID, int64_t limit) override {
    reads.push_back("olderThan " + std::to_string(time) + " " + deviceID.value_or("-") + " " + std::to_string(limit));
    // The time bound is inclusive and a row needs a device. With time 100 and device "d1", a row
    // enqueued at 100 for "d2" matches; one for "d1", one without a device or one enqueued at 101
    // does not. With no device ID given, any device passes.
    return select([&](const FakeRow& row) {
      const auto& device = row.properties.localDestinationDeviceUUID;
      return unsent(row) && row.properties.enqueuedDate &&
             row.properties.enqueuedDate->secondsSince2001 <= static_cast<double>(time) && device && device != deviceID;
    }, limit);
  }
  std::optional<OutgoingMessages> unsentOutgoingMessagesUpToLimitPriorityLocalDestinationDeviceID(
      int64_t, int64_t, const std::optional<std::string>&) override {
    return std::nullopt;
  }
  std::optional<OutgoingMessages> unsentOutgoingMessagesUpToLimitPriorityWantsPayloadLocalDestinationDeviceID(
      int64_t, int64_t, bool, const std::optional<std::string>&) override {
    return std::nullopt;
  }
  std::optional<OutgoingMessages> unsentNonUrgentMessagesForAccountUUIDPriorityByteLimitUpToLimitLocalDestinationDeviceID(
      const std::optional<std::string>&, int64_t, int64_t, int64_t, const std::optional<std::string>&) override {
    return std::nullopt;
  }
  std::optional<OutgoingMessages>
  unsentNonUrgentMessagesForAccountUUIDPriorityByteLimitUpToLimitLocalDestinationDeviceIDMessageTypes(
      const std::optional<std::string>&, int64_t, int64_t, int64_t, const std::optional<std::string>&,
      const std::vector<int64_t>&) override {
    return std::nullopt;
  }
  // The limit is logged but does not cut the list. Accounts come in order of their first unsent
  // row, and no match gives an empty list.
  Strings uniqueAccountGUIDsForUnsentOutgoingMessages(int64_t limit) override {
    reads.push_back("accounts " + std::to_string(limit));
    Strings guids;
    for (const FakeRow& row : rows) {
      if (!unsent(row) || !row.properties.accountGUID) continue;
      if (std::find(guids.begin(), guids.end(), *row.properties.accountGUID) == guids.end()) {
        guids.push_back(*row.properties.accountGUID);
      }
    }
    return guids;
  }
  std::optional<Strings> unsentNonUrgentAccountUUIDsRequiringCadenzOverridesPriority(bool, int64_t) override {
    return std::nullopt;
  }
  std::optional<Strings> unsentNonUrgentAccountUUIDsRequiringCadenzOverridesPriorityMessageTypes(
      bool, int64_t, const std::vector<int64_t>&) override {
    return std::nullopt;
  }
  std::optional<Strings> unsentUrgentAccountUUIDsForMessageTypes(const std::vector<int64_t>&) override {
    return std::nullopt;
  }
  std::set<std::string> cadenzIdentifiersOverrideForAccountWithGUIDPriority(const std::optional<std::string>&,
                                                                            int64_t) override {
    return {};
  }
  int64_t databaseSizeInMB() override { return sizeInMB; }
  std::optional<Strings> largestPayloadSizeAccountUUID() override {
    std::map<std::string, uint64_t> sizes;
    for (const FakeRow& row : rows) {
      // Sizes add up per account, with sent rows counted too; a missing size counts as zero.
      if (!row.pendingDelete && row.properties.accountGUID) sizes[*row.properties.accountGUID] += row.properties.storedSize.value_or(0);
    }
    std::optional<Strings> largest;
    uint64_t best = 0;
    for (const auto& [guid, size] : sizes) {
      // The strict comparison means that totals of zero leave the result empty, and that a tie
      // goes to the lowest GUID, as the map iterates in key order. Rows of 30 and 20 for "a" and
      // 50 for "b" give {"a", "50"}.
      if (size > best) {
        best = size;
        largest = Strings{guid, std::to_string(size)};
      }
    }
    return largest;
  }
  int32_t internalMigrationVersionOnDatabase() override { return 0; }
  IncomingMessages incomingMessagesUpToLimitMessageTransportType(uint64_t, uint8_t) override { return {}; }
  void closeDatabase() override {}

 private:
  static bool unsent(const FakeRow& row) { return !row.sent && !row.pendingDelete; }

  template <typename Predicate>
  std::optional<OutgoingMessages> select(Predicate&& matches, int64_t limit) {
    OutgoingMessages found;
    for (const FakeRow& row : rows) {
      // Checked before matching, so a limit of zero gives nothing. The cast keeps the comparison
      // signed; unsigned, a limit of -1 would become a huge one instead of also giving nothing.
      if (static_cast<int64_t>(found.size()) >= limit) break;
      if (matches(row)) found.push_back(HVXDOutgoingMessage::create(row.properties));
    }
    // No match is reported as an absent value, never as an empty list.
    if (found.empty()) return std::nullopt;
    return found;
  }

  uint32_t class_;
};

// The store map over the fake stores, in the order given.
class FakeStoreMap final : public hvx::store::MessageStoreMapOperations {
 public:
  std::vector<std::shared_ptr<FakeOutgoingStore>> stores;

  std::shared_ptr<::HVXDMessageStore> getOrCreateMessageStoreForDataProtectionClass(uint32_t c) override {
    // The first store of the class wins if two share it. Nothing is created on a miss: the caller
    // gets null.
    for (const auto& store : stores) {
      if (store->dataProtectionClass() == c) return store;
    }
    return nullptr;
  }
  std::vector<std::shared_ptr<::HVXDMessageStore>> messageStores() const override {
    // Builds a new vector of base-class pointers that share ownership of the stores, so later
    // changes to the member vector do not affect a list already returned.
    return {stores.begin(), stores.end()};
  }
  void deletePostponedMessages() override {}
};

}  // namespace hvx::test
