// The class operations of the message store: forwarded to one class's store, or run over the
// store map's snapshot of every store.
#include <cstdlib>
#include <string>

#include "HVXAgent/store/api/HVXDMessageStore.h"
#include "HVXAgent/store/api/HVXDMessageStoreMap.h"

namespace {

using Ref = HVXDMessageStore::Ref;

// Gives an empty list when there is no map, so the operations built on it then do nothing or
// return empty results. The returned references keep the stores alive while a caller loops over
// them, even if the map lets one go meanwhile.
std::vector<Ref> everyStore() {
  std::shared_ptr<HVXDMessageStoreMap> map = HVXDMessageStoreMap::sharedInstance();
  return map ? map->messageStores() : std::vector<Ref>();
}

// Unlike everyStore, this may create the store. Null means there is no map or the map gave no
// store for that class.
Ref storeOf(uint32_t dataProtectionClass) {
  std::shared_ptr<HVXDMessageStoreMap> map = HVXDMessageStoreMap::sharedInstance();
  return map ? map->getOrCreateMessageStoreForDataProtectionClass(dataProtectionClass) : nullptr;
}

// Runs `effect` on the calling thread, store after store, and returns after the last one. That is
// why the lambdas below can capture their arguments by reference.
template <typename Effect>
void onEveryStore(Effect&& effect) {
  for (const Ref& store : everyStore()) effect(*store);
}

// Asks each store in turn for what remains of `limit`; stops once nothing remains.
template <typename List, typename Read>
List collectUpTo(int64_t limit, Read&& read) {
  List collected;
  for (const Ref& store : everyStore()) {
    // With a limit of 10 and 4 results from the first store, the second is asked for 6. A limit of
    // 0 or less breaks before the first read. Answers are appended whole, so the total stays
    // within the limit as long as each store respects what it was asked for.
    const int64_t remaining = limit - static_cast<int64_t>(collected.size());
    if (remaining < 1) break;
    auto answer = read(*store, remaining);
    // Some store reads return a plain list and others an optional one; the branch is picked at
    // compile time. An empty optional adds nothing and the loop goes on to the next store.
    if constexpr (std::is_same_v<decltype(answer), List>) {
      collected.insert(collected.end(), answer.begin(), answer.end());
    } else if (answer) {
      collected.insert(collected.end(), answer->begin(), answer->end());
    }
  }
  return collected;
}

using Outgoing = HVXDMessageStore::OutgoingMessages;

}  // namespace

Ref HVXDMessageStore::sharedInstanceForDataProtectionClass(uint64_t dataProtectionClass) {
  // Checked before the narrowing cast: 4294967296 would otherwise become 0 and select the class C
  // store.
  if (dataProtectionClass > 2) return nullptr;
  return storeOf(static_cast<uint32_t>(dataProtectionClass));
}

std::optional<HVXDMessageStore::Strings>
HVXDMessageStore::unsentNonUrgentAccountUUIDsRequiringCadenzOverridesPriorityDataProtectionClass(
    bool requiringOverrides, int64_t priority, uint32_t dataProtectionClass) {
  Ref store = storeOf(dataProtectionClass);
  // The caller cannot tell a missing store from a store that itself answered nullopt.
  if (!store) return std::nullopt;
  return store->unsentNonUrgentAccountUUIDsRequiringCadenzOverridesPriority(requiringOverrides, priority);
}

std::optional<HVXDMessageStore::Strings>
HVXDMessageStore::unsentNonUrgentAccountUUIDsRequiringCadenzOverridesPriorityDataProtectionClassWithMessageTypes(
    bool requiringOverrides, int64_t priority, uint32_t dataProtectionClass, const std::vector<int64_t>& messageTypes) {
  Ref store = storeOf(dataProtectionClass);
  if (!store) return std::nullopt;
  return store->unsentNonUrgentAccountUUIDsRequiringCadenzOverridesPriorityMessageTypes(requiringOverrides, priority,
                                                                                        messageTypes);
}

std::optional<HVXDMessageStore::Strings> HVXDMessageStore::unsentUrgentAccountUUIDsWithDataProtectionClassWithMessageTypes(
    uint32_t dataProtectionClass, const std::vector<int64_t>& messageTypes) {
  // May create the store for this class, after which the read waits for that store's database
  // worker.
  Ref store = storeOf(dataProtectionClass);
  if (!store) return std::nullopt;
  return store->unsentUrgentAccountUUIDsForMessageTypes(messageTypes);
}

void HVXDMessageStore::markOutgoingMessagesAsUnsentIncludingClassD(bool includingClassD) {
  onEveryStore([&](HVXDMessageStore& store) {
    // Class 2 is D. The other classes are marked whatever the flag says.
    if (includingClassD || store.dataProtectionClass() != 2) store.markAllOutgoingMessagesAsUnsent();
  });
}

Outgoing HVXDMessageStore::allUnsentOutgoingMessagesForAccountsLocalDestinationDeviceIDPriorityHardLimit(
    const Strings& accountGUIDs, const std::optional<std::string>& deviceID, int64_t priority, int64_t limit) {
  return collectUpTo<Outgoing>(limit, [&](HVXDMessageStore& store, int64_t remaining) {
    // The store's method takes the priority before the device ID, the reverse of this function's
    // order.
    return store.allUnsentOutgoingMessagesForAccountsPriorityLocalDestinationDeviceIDHardLimit(accountGUIDs, priority,
                                                                                             deviceID, remaining);
  });
}

// Each size read waits for that store's worker, so this must not run on a store's worker. Reaching
// the threshold counts: 30 and 20 against 50 gives true. Without stores the total is 0, which is
// enough just for a threshold of 0 or less.
bool HVXDMessageStore::databaseSizeBiggerThanThreshold(int64_t thresholdMB) {
  int64_t total = 0;
  onEveryStore([&](HVXDMessageStore& store) { total += store.databaseSizeInMB(); });
  return total >= thresholdMB;
}

void HVXDMessageStore::deletePostponedMessages() {
  // Without a map the sweep is skipped silently.
  if (std::shared_ptr<HVXDMessageStoreMap> map = HVXDMessageStoreMap::sharedInstance()) map->deletePostponedMessages();
}

// ---- AllStores ----

void HVXDMessageStore::AllStores::markLocalDestinationDeviceUUIDForAccountsDeviceUUID(
    const Strings& accountGUIDs, const std::optional<std::string>& deviceUUID) {
  onEveryStore([&](HVXDMessageStore& store) {
    store.markLocalDestinationDeviceUUIDForAccountsDeviceUUID(accountGUIDs, deviceUUID);
  });
}

void HVXDMessageStore::AllStores::markAllMessageAsPendingDeleteForAccountsWithDestinationDevice(
    const Strings& accountGUIDs, const std::optional<std::string>& deviceUUID) {
  onEveryStore([&](HVXDMessageStore& store) {
    store.markAllMessageAsPendingDeleteForAccountsWithDestinationDevice(accountGUIDs, deviceUUID);
  });
}

void HVXDMessageStore::AllStores::deleteIncomingMessageWithGUIDOnTopic(const std::string& guid,
                                                                      const std::string& topic) {
  onEveryStore([&](HVXDMessageStore& store) { store.deleteIncomingMessageWithGUIDOnTopic(guid, topic); });
}

// A GUID does not tell which class holds the message, so the delete goes to each store.
void HVXDMessageStore::AllStores::deleteIncomingMessageWithGUID(const std::string& guid) {
  onEveryStore([&](HVXDMessageStore& store) { store.deleteIncomingMessageWithGUID(guid); });
}

void HVXDMessageStore::AllStores::deleteOutgoingMessageWithGUIDAlternateGUID(
    const std::string& guid, const std::optional<std::string>& alternateGUID) {
  onEveryStore([&](HVXDMessageStore& store) { store.deleteOutgoingMessageWithGUIDAlternateGUID(guid, alternateGUID); });
}

HVXDMessageStore::IncomingMessages HVXDMessageStore::AllStores::incomingMessagesUpToLimitMessageTransportType(
    uint64_t limit, uint8_t transportType) {
  // Clamped because a plain cast would turn UINT64_MAX, a natural way to ask for no limit, into
  // -1, and collectUpTo would then return nothing.
  const int64_t total = limit > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(limit);
  return collectUpTo<IncomingMessages>(total, [&](HVXDMessageStore& store, int64_t remaining) {
    // `remaining` is at least 1 here, so the cast back to unsigned keeps its value.
    return store.incomingMessagesUpToLimitMessageTransportType(static_cast<uint64_t>(remaining), transportType);
  });
}

Outgoing HVXDMessageStore::AllStores::unsentOutgoingMessagesUpToLimitPriorityWantsPayloadLocalDestinationDeviceID(
    int64_t limit, int64_t priority, bool wantsPayload, const std::optional<std::string>& deviceID) {
  return collectUpTo<Outgoing>(limit, [&](HVXDMessageStore& store, int64_t remaining) {
    return store.unsentOutgoingMessagesUpToLimitPriorityWantsPayloadLocalDestinationDeviceID(remaining, priority,
                                                                                           wantsPayload, deviceID);
  });
}

// The order holds within one store's part of the result. The parts are joined store after store
// and not merged by age, so a later part can begin with an older message.
Outgoing HVXDMessageStore::AllStores::unsentOutgoingMessagesUpToLimitPriorityLocalDestinationDeviceID(
    int64_t limit, int64_t priority, const std::optional<std::string>& deviceID) {
  return collectUpTo<Outgoing>(limit, [&](HVXDMessageStore& store, int64_t remaining) {
    return store.unsentOutgoingMessagesUpToLimitPriorityLocalDestinationDeviceID(remaining, priority, deviceID);
  });
}

// Stores enumerated first use up the limit first: with a limit of 100 and 100 expired messages in
// the first store, the others are not asked in this call.
Outgoing HVXDMessageStore::AllStores::allExpiredOutgoingMessages(int64_t limit) {
  return collectUpTo<Outgoing>(
      limit, [&](HVXDMessageStore& store, int64_t remaining) { return store.allExpiredOutgoingMessages(remaining); });
}

// Nothing removes repeats, and a repeated account also takes up a place in the limit.
HVXDMessageStore::Strings HVXDMessageStore::AllStores::uniqueAccountGUIDsForUnsentOutgoingMessages(int64_t limit) {
  return collectUpTo<Strings>(limit, [&](HVXDMessageStore& store, int64_t remaining) {
    return store.uniqueAccountGUIDsForUnsentOutgoingMessages(remaining);
  });
}

Outgoing HVXDMessageStore::AllStores::allUnsentOutgoingMessagesForAccountsLocalDestinationDeviceIDHardLimit(
    const Strings& accountGUIDs, const std::optional<std::string>& deviceID, int64_t limit) {
  return collectUpTo<Outgoing>(limit, [&](HVXDMessageStore& store, int64_t remaining) {
    return store.allUnsentOutgoingMessagesForAccountsLocalDestinationDeviceIDHardLimit(accountGUIDs, deviceID,
                                                                                       remaining);
  });
}

Outgoing HVXDMessageStore::AllStores::
    allUnsentOutgoingMessagesForAccountsLocalDestinationDeviceIDPriorityHardLimitWantsPayloadMessageType(
        const Strings& accountGUIDs, const std::optional<std::string>& deviceID, int64_t priority, int64_t limit,
        bool wantsPayload, int64_t messageType) {
  return collectUpTo<Outgoing>(limit, [&](HVXDMessageStore& store, int64_t remaining) {
    return store.allUnsentOutgoingMessagesForAccountsLocalDestinationDeviceIDPriorityHardLimitWantsPayloadMessageType(
        accountGUIDs, deviceID, priority, remaining, wantsPayload, messageType);
  });
}

Outgoing HVXDMessageStore::AllStores::allOutgoingMessagesPendingDeleteWithLimit(int64_t limit) {
  return collectUpTo<Outgoing>(limit, [&](HVXDMessageStore& store, int64_t remaining) {
    return store.allOutgoingMessagesPendingDeleteWithLimit(remaining);
  });
}

// `time` and the device ID go to each store unchanged; just the limit shrinks along the way.
Outgoing HVXDMessageStore::AllStores::outgoingMessagesWithEnqueueDateOlderThanNotToDestinationDeviceIDAndLimit(
    int64_t time, const std::optional<std::string>& deviceID, int64_t limit) {
  return collectUpTo<Outgoing>(limit, [&](HVXDMessageStore& store, int64_t remaining) {
    return store.outgoingMessagesWithEnqueueDateOlderThanNotToDestinationDeviceIDAndLimit(time, deviceID, remaining);
  });
}

// Has no limit, so it asks each store and does not use collectUpTo. A store that answers nullopt
// adds nothing, and the caller gets an empty list, not nullopt, when no store had a match.
Outgoing HVXDMessageStore::AllStores::allOutgoingMessagesOnAccountGUIDLocalDestinationDeviceID(
    const std::optional<std::string>& accountGUID, const std::optional<std::string>& deviceID) {
  Outgoing all;
  onEveryStore([&](HVXDMessageStore& store) {
    if (auto answer = store.allOutgoingMessagesOnAccountGUIDLocalDestinationDeviceID(accountGUID, deviceID)) {
      all.insert(all.end(), answer->begin(), answer->end());
    }
  });
  return all;
}

// Keeps the best pair seen so far. With answers of A 500, B 700 and C 700 in that order, B
// replaces A, and C does not replace B because the comparison is strict.
std::optional<std::string> HVXDMessageStore::AllStores::largestPayloadSizeAccountUUID() {
  int64_t best = 0;
  std::optional<std::string> result;
  onEveryStore([&](HVXDMessageStore& store) {
    std::optional<Strings> answer = store.largestPayloadSizeAccountUUID();
    // This return leaves the lambda alone, so a store without a complete pair is skipped and the
    // rest are still asked.
    if (!answer || answer->size() != 2) return;
    // The size arrives as decimal text. Text that does not start with a number parses as 0 and so
    // cannot win against the initial 0.
    const int64_t size = std::strtoll((*answer)[1].c_str(), nullptr, 10);
    if (size > best) {
      best = size;
      result = (*answer)[0];
    }
  });
  return result;
}
