// The message store's class operations: forwarded to one class's store, or run over a snapshot
// of every store of the map.
#include "HVXAgent/store/map/MessageStoreMapOperations.h"

#include <cstdint>
#include <cstdlib>
#include <type_traits>

namespace hvx::store {
namespace {

using Ref = ::HVXDMessageStore::Ref;

// Asks each store in turn for what remains of `limit`; stops once nothing remains.
template <typename List, typename Read>
List collectUpTo(const std::vector<Ref>& stores, int64_t limit, Read&& read) {
  List collected;
  for (const Ref& store : stores) {
    const int64_t remaining = limit - static_cast<int64_t>(collected.size());
    if (remaining < 1) break;
    auto answer = read(*store, remaining);
    if constexpr (std::is_same_v<decltype(answer), List>) {
      collected.insert(collected.end(), answer.begin(), answer.end());
    } else if (answer) {
      collected.insert(collected.end(), answer->begin(), answer->end());
    }
  }
  return collected;
}

}  // namespace

std::optional<MessageStoreMapOperations::Strings>
MessageStoreMapOperations::unsentNonUrgentAccountUUIDsRequiringCadenzOverridesPriorityDataProtectionClass(
    bool requiringOverrides, int64_t priority, uint32_t dataProtectionClass) {
  Ref store = getOrCreateMessageStoreForDataProtectionClass(dataProtectionClass);
  if (!store) return std::nullopt;
  return store->unsentNonUrgentAccountUUIDsRequiringCadenzOverridesPriority(requiringOverrides, priority);
}

std::optional<MessageStoreMapOperations::Strings>
MessageStoreMapOperations::unsentNonUrgentAccountUUIDsRequiringCadenzOverridesPriorityDataProtectionClassWithMessageTypes(
    bool requiringOverrides, int64_t priority, uint32_t dataProtectionClass, const std::vector<int64_t>& messageTypes) {
  Ref store = getOrCreateMessageStoreForDataProtectionClass(dataProtectionClass);
  if (!store) return std::nullopt;
  return store->unsentNonUrgentAccountUUIDsRequiringCadenzOverridesPriorityMessageTypes(requiringOverrides, priority,
                                                                                        messageTypes);
}

std::optional<MessageStoreMapOperations::Strings>
MessageStoreMapOperations::unsentUrgentAccountUUIDsWithDataProtectionClassWithMessageTypes(
    uint32_t dataProtectionClass, const std::vector<int64_t>& messageTypes) {
  Ref store = getOrCreateMessageStoreForDataProtectionClass(dataProtectionClass);
  if (!store) return std::nullopt;
  return store->unsentUrgentAccountUUIDsForMessageTypes(messageTypes);
}

void MessageStoreMapOperations::markOutgoingMessagesAsUnsentIncludingClassD(bool includingClassD) {
  for (const Ref& store : messageStores()) {
    if (includingClassD || store->dataProtectionClass() != 2) store->markAllOutgoingMessagesAsUnsent();
  }
}

bool MessageStoreMapOperations::databaseSizeBiggerThanThreshold(int64_t thresholdMB) {
  int64_t total = 0;
  for (const Ref& store : messageStores()) total += store->databaseSizeInMB();
  return total >= thresholdMB;
}

MessageStoreMapOperations::OutgoingMessages
MessageStoreMapOperations::allUnsentOutgoingMessagesForAccountsLocalDestinationDeviceIDPriorityHardLimit(
    const Strings& accountGUIDs, const std::optional<std::string>& deviceID, int64_t priority, int64_t limit) {
  return collectUpTo<OutgoingMessages>(messageStores(), limit, [&](::HVXDMessageStore& store, int64_t remaining) {
    return store.allUnsentOutgoingMessagesForAccountsPriorityLocalDestinationDeviceIDHardLimit(accountGUIDs, priority,
                                                                                             deviceID, remaining);
  });
}

void MessageStoreMapOperations::markLocalDestinationDeviceUUIDForAccountsDeviceUUID(
    const Strings& accountGUIDs, const std::optional<std::string>& deviceUUID) {
  for (const Ref& store : messageStores()) {
    store->markLocalDestinationDeviceUUIDForAccountsDeviceUUID(accountGUIDs, deviceUUID);
  }
}

void MessageStoreMapOperations::markAllMessageAsPendingDeleteForAccountsWithDestinationDevice(
    const Strings& accountGUIDs, const std::optional<std::string>& deviceUUID) {
  for (const Ref& store : messageStores()) {
    store->markAllMessageAsPendingDeleteForAccountsWithDestinationDevice(accountGUIDs, deviceUUID);
  }
}

void MessageStoreMapOperations::deleteIncomingMessageWithGUIDOnTopic(const std::string& guid,
                                                                     const std::string& topic) {
  for (const Ref& store : messageStores()) store->deleteIncomingMessageWithGUIDOnTopic(guid, topic);
}

void MessageStoreMapOperations::deleteIncomingMessageWithGUID(const std::string& guid) {
  for (const Ref& store : messageStores()) store->deleteIncomingMessageWithGUID(guid);
}

void MessageStoreMapOperations::deleteOutgoingMessageWithGUIDAlternateGUID(
    const std::string& guid, const std::optional<std::string>& alternateGUID) {
  for (const Ref& store : messageStores()) store->deleteOutgoingMessageWithGUIDAlternateGUID(guid, alternateGUID);
}

void MessageStoreMapOperations::deleteOutgoingMessageWithGUIDAlternateGUIDOnAccounts(
    const std::string& guid, const std::optional<std::string>& alternateGUID, const Strings& accountGUIDs) {
  for (const Ref& store : messageStores()) {
    store->deleteOutgoingMessageWithGUIDAlternateGUIDOnAccounts(guid, alternateGUID, accountGUIDs);
  }
}

MessageStoreMapOperations::IncomingMessages MessageStoreMapOperations::incomingMessagesUpToLimitMessageTransportType(
    uint64_t limit, uint8_t transportType) {
  const int64_t total = limit > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(limit);
  return collectUpTo<IncomingMessages>(messageStores(), total, [&](::HVXDMessageStore& store, int64_t remaining) {
    return store.incomingMessagesUpToLimitMessageTransportType(static_cast<uint64_t>(remaining), transportType);
  });
}

MessageStoreMapOperations::OutgoingMessages
MessageStoreMapOperations::unsentOutgoingMessagesUpToLimitPriorityWantsPayloadLocalDestinationDeviceID(
    int64_t limit, int64_t priority, bool wantsPayload, const std::optional<std::string>& deviceID) {
  return collectUpTo<OutgoingMessages>(messageStores(), limit, [&](::HVXDMessageStore& store, int64_t remaining) {
    return store.unsentOutgoingMessagesUpToLimitPriorityWantsPayloadLocalDestinationDeviceID(remaining, priority,
                                                                                           wantsPayload, deviceID);
  });
}

MessageStoreMapOperations::OutgoingMessages
MessageStoreMapOperations::unsentOutgoingMessagesUpToLimitPriorityLocalDestinationDeviceID(
    int64_t limit, int64_t priority, const std::optional<std::string>& deviceID) {
  return collectUpTo<OutgoingMessages>(messageStores(), limit, [&](::HVXDMessageStore& store, int64_t remaining) {
    return store.unsentOutgoingMessagesUpToLimitPriorityLocalDestinationDeviceID(remaining, priority, deviceID);
  });
}

MessageStoreMapOperations::OutgoingMessages MessageStoreMapOperations::allExpiredOutgoingMessages(int64_t limit) {
  return collectUpTo<OutgoingMessages>(messageStores(), limit, [&](::HVXDMessageStore& store, int64_t remaining) {
    return store.allExpiredOutgoingMessages(remaining);
  });
}

MessageStoreMapOperations::Strings MessageStoreMapOperations::uniqueAccountGUIDsForUnsentOutgoingMessages(
    int64_t limit) {
  return collectUpTo<Strings>(messageStores(), limit, [&](::HVXDMessageStore& store, int64_t remaining) {
    return store.uniqueAccountGUIDsForUnsentOutgoingMessages(remaining);
  });
}

MessageStoreMapOperations::OutgoingMessages
MessageStoreMapOperations::allUnsentOutgoingMessagesForAccountsLocalDestinationDeviceIDHardLimit(
    const Strings& accountGUIDs, const std::optional<std::string>& deviceID, int64_t limit) {
  return collectUpTo<OutgoingMessages>(messageStores(), limit, [&](::HVXDMessageStore& store, int64_t remaining) {
    return store.allUnsentOutgoingMessagesForAccountsLocalDestinationDeviceIDHardLimit(accountGUIDs, deviceID,
                                                                                       remaining);
  });
}

MessageStoreMapOperations::OutgoingMessages MessageStoreMapOperations::
    allUnsentOutgoingMessagesForAccountsLocalDestinationDeviceIDPriorityHardLimitWantsPayloadMessageType(
        const Strings& accountGUIDs, const std::optional<std::string>& deviceID, int64_t priority, int64_t limit,
        bool wantsPayload, int64_t messageType) {
  return collectUpTo<OutgoingMessages>(messageStores(), limit, [&](::HVXDMessageStore& store, int64_t remaining) {
    return store.allUnsentOutgoingMessagesForAccountsLocalDestinationDeviceIDPriorityHardLimitWantsPayloadMessageType(
        accountGUIDs, deviceID, priority, remaining, wantsPayload, messageType);
  });
}

MessageStoreMapOperations::OutgoingMessages MessageStoreMapOperations::allOutgoingMessagesPendingDeleteWithLimit(
    int64_t limit) {
  return collectUpTo<OutgoingMessages>(messageStores(), limit, [&](::HVXDMessageStore& store, int64_t remaining) {
    return store.allOutgoingMessagesPendingDeleteWithLimit(remaining);
  });
}

MessageStoreMapOperations::OutgoingMessages
MessageStoreMapOperations::outgoingMessagesWithEnqueueDateOlderThanNotToDestinationDeviceIDAndLimit(
    int64_t time, const std::optional<std::string>& deviceID, int64_t limit) {
  return collectUpTo<OutgoingMessages>(messageStores(), limit, [&](::HVXDMessageStore& store, int64_t remaining) {
    return store.outgoingMessagesWithEnqueueDateOlderThanNotToDestinationDeviceIDAndLimit(time, deviceID, remaining);
  });
}

MessageStoreMapOperations::OutgoingMessages
MessageStoreMapOperations::allOutgoingMessagesOnAccountGUIDLocalDestinationDeviceID(
    const std::optional<std::string>& accountGUID, const std::optional<std::string>& deviceID) {
  OutgoingMessages all;
  for (const Ref& store : messageStores()) {
    if (auto answer = store->allOutgoingMessagesOnAccountGUIDLocalDestinationDeviceID(accountGUID, deviceID)) {
      all.insert(all.end(), answer->begin(), answer->end());
    }
  }
  return all;
}

std::optional<std::string> MessageStoreMapOperations::largestPayloadSizeAccountUUID() {
  int64_t best = 0;
  std::optional<std::string> result;
  for (const Ref& store : messageStores()) {
    std::optional<Strings> answer = store->largestPayloadSizeAccountUUID();
    if (!answer || answer->size() != 2) continue;
    const int64_t size = std::strtoll((*answer)[1].c_str(), nullptr, 10);
    if (size > best) {
      best = size;
      result = (*answer)[0];
    }
  }
  return result;
}

}  // namespace hvx::store
