#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class HVXDAccountSendMessageContext;

namespace hvx::store {

// The stored deliveries for the paired device: the account loop walks a list of accounts one at
// a time, admits each through the usage budget and replays one batch of its waiting messages
// through the account's send entry. Every replayed message's final result is broadcast to the
// clients of its service, then the stored copy is deleted.
struct LocalDelivery {
  // One batch of one replay: at most this many messages and this many bytes (a first message
  // larger than the byte limit still goes alone).
  static constexpr int64_t kReplayMessageLimit = 10;
  static constexpr int64_t kReplayByteLimit = 2097152;

  // The account loop: consumes `accountUUIDs` one step at a time on the main queue (asserted);
  // returns at once. Only accounts of ad-hoc service types 2 and 5 are replayed. With message
  // types, the replay's store query keeps only those types.
  static void _processLocalMessagesWithAccountUUIDsPriorityDataProtectionClass(
      std::shared_ptr<std::vector<std::string>> accountUUIDs, int64_t priority, uint32_t dataProtectionClass);
  static void _processLocalMessagesWithAccountUUIDsPriorityDataProtectionClassMessageTypes(
      std::shared_ptr<std::vector<std::string>> accountUUIDs, int64_t priority, uint32_t dataProtectionClass,
      std::optional<std::vector<int64_t>> messageTypes);

  // The replay of one account: on the serial queue of `priority`. Nothing is sent while the paired
  // device has no room at that priority and class.
  static void _sendLocalDeliveryMessagesForAccountUUIDThreadContextPriorityDataProtectionClass(
      const std::optional<std::string>& accountUUID, std::shared_ptr<const HVXDAccountSendMessageContext> context,
      int64_t priority, uint32_t dataProtectionClass);
  static void _sendLocalDeliveryMessagesForAccountUUIDThreadContextPriorityMessageTypesDataProtectionClass(
      const std::optional<std::string>& accountUUID, std::shared_ptr<const HVXDAccountSendMessageContext> context,
      int64_t priority, std::optional<std::vector<int64_t>> messageTypes, uint32_t dataProtectionClass);

  // Room again for urgent local messages: for each class (none: 1, 0, 2), the accounts with unsent
  // urgent messages of those types (none: 4, 2, 5, 6) whose service is of ad-hoc type 2 or 5 go
  // through the account loop at priority 300. Main queue (asserted).
  static void _handleSpaceBecomingAvailableForUrgentLocalMessagesWithDataProtectionClassesWithMessageTypes(
      const std::optional<std::vector<uint32_t>>& dataProtectionClasses,
      const std::optional<std::vector<int64_t>>& messageTypes);
};

}  // namespace hvx::store
