// One batch of the non-urgent window: gathering and combining the stored messages, sending each
// entry through its account, and the bookkeeping of each entry's last call.
#include <exception>
#include <utility>

#include "HVXAgent/accounts/api/HVXDAccount.h"
#include "HVXAgent/accounts/api/HVXDAccountController.h"
#include "HVXAgent/core/api/HVXDService.h"
#include "HVXAgent/core/api/HVXDaemon.h"
#include "HVXAgent/core/api/HVXDaemonListenerProtocol.h"
#include "HVXAgent/store/api/HVXDMessageStore.h"
#include "HVXAgent/store/window/NonUrgentInternetSendWindow.h"
#include "platform/error/HVXErrorDomains.h"
#include "platform/foundation/HVXEntitlements.h"
#include "platform/foundation/HVXMessageKeys.h"
#include "platform/log/Backtrace.h"
#include "platform/log/LoggingStringForArray.h"
#include "platform/log/QLLog.h"
#include "platform/log/QLLogSimulateCrashForException.h"
#include "platform/log/TruncatedLoggingString.h"

namespace hvx::store {

namespace {

// Null when the message names no account or there is no controller, so callers must test the
// result before using it.
std::shared_ptr<HVXDAccount> accountFor(const std::optional<std::string>& accountGUID) {
  if (!accountGUID) return nullptr;
  std::shared_ptr<HVXDAccountController> accounts = HVXDAccountController::sharedInstance();
  return accounts ? accounts->accountWithUniqueID(*accountGUID) : nullptr;
}

// Reads through `service` without a test; the caller checks for null first.
bool isPairedDeviceService(const std::shared_ptr<HVXDService>& service) {
  const uint32_t type = service->adHocServiceType();
  return type == 2 || type == 5;
}

std::string orNull(const std::optional<std::string>& text) { return text.value_or("(null)"); }

std::string describeError(const std::optional<HVXError>& error) {
  return error ? error->description() : std::string("(null)");
}

// No destinations are logged the same way as an empty list.
std::string describeDestinations(const std::optional<std::vector<std::string>>& destinations) {
  return QLLoggingStringForArray(destinations.value_or(std::vector<std::string>()));
}

// Runs `work` on the main queue: at once when already there.
void onMainQueue(std::function<void()> work) {
  // Work already on the main queue runs before this call returns; otherwise it runs later. Callers
  // must not count on either order.
  if (platform::Queue::main().isCurrent()) {
    work();
  } else {
    platform::Queue::main().async([work = std::move(work)] { work(); });
  }
}

}  // namespace

// Each stored message ends up skipped, absorbed into an earlier entry, or as an entry of its own.
// `gathered` is overwritten, but `omitted` is only added to, so the caller must set it to zero
// beforehand.
std::vector<NonUrgentInternetSendWindow::Entry> NonUrgentInternetSendWindow::gatherOutgoingEntries(size_t* gathered,
                                                                                                 size_t* omitted) {
  HVXDMessageStore::OutgoingMessages messages;
  // Each priority has its own limit, so a batch holds at most twice kMessagesPerPriority. The
  // order matters: messages of priority 200 come first and so become the entries into which those
  // of priority 100 may be absorbed.
  for (int64_t priority : {int64_t{200}, int64_t{100}}) {
    HVXDMessageStore::OutgoingMessages found =
        HVXDMessageStore::AllStores::unsentOutgoingMessagesUpToLimitPriorityLocalDestinationDeviceID(
            kMessagesPerPriority, priority, std::nullopt);
    messages.insert(messages.end(), found.begin(), found.end());
  }
  *gathered = messages.size();
  std::vector<Entry> entries;
  if (messages.empty()) return entries;
  QLLog("Processing stored %lu non-urgent internet outgoing messages", messages.size());
  for (const Message& message : messages) {
    std::shared_ptr<HVXDAccount> account = accountFor(message->accountGUID());
    std::shared_ptr<HVXDService> service = account ? account->service() : nullptr;
    // Without an account or service the class falls back to 0 and the message still becomes a
    // candidate entry; sendEntry looks the account up again and deletes the entry if there is
    // none.
    const uint32_t dataProtectionClass = service ? service->dataProtectionClass() : 0;
    // Leaving the loop here skips the marking at its end, so a message for a paired device stays
    // unsent in the store and is not lost.
    if (service && isPairedDeviceService(service)) {
      ++*omitted;
      continue;
    }
    // An encrypted message is never absorbed, as it must go out with its own dataToEncrypt and
    // encryptPayload values.
    if (message->dataToEncrypt() || message->encryptPayload()) {
      QLLog("Not combining encrypted message - %@", orNull(message->guid()));
      entries.push_back(Entry{message, dataProtectionClass});
    } else {
      bool absorbed = false;
      // The first entry that accepts the message takes it. If A accepts C but not B, then A, B, C
      // gives two entries: A holding C, and B.
      for (Entry& entry : entries) {
        if (entry.message->canCombineWithMessage(message)) {
          // This changes the message object the entry points to; the sending and bookkeeping steps
          // later reach the absorbed message through combinedMessages().
          entry.message->combineWithMessage(message);
          absorbed = true;
          break;
        }
      }
      if (!absorbed) entries.push_back(Entry{message, dataProtectionClass});
    }
    if (std::optional<std::string> guid = message->guid()) {
      // Marked before the batch is sent, absorbed messages included, so that a later gathering of
      // unsent messages does not pick up a row whose send is still running. finishEntry takes the
      // mark back when the failure can be retried.
      if (HVXDMessageStore::Ref store = HVXDMessageStore::sharedInstanceForDataProtectionClass(dataProtectionClass)) {
        store->markOutgoingMessageWithGUIDAsSent(*guid, true);
      }
    }
  }
  return entries;
}

// Every path has to settle the rows marked during gathering: a missing account or a caught
// exception deletes them at once, otherwise the completion's last call hands them to finishEntry.
void NonUrgentInternetSendWindow::sendEntry(const Entry& entry) {
  const Message& message = entry.message;
  QLLog("sendNonUrgentInternetMessage - finding Account");
  std::shared_ptr<HVXDAccount> account = accountFor(message->accountGUID());
  if (!account) {
    QLWarn("No account found for ID: %@ - can't send %@", orNull(message->accountGUID()), orNull(message->guid()));
    // The rows go without a broadcast, which could not be made anyway because it finds its service
    // through the account.
    deleteEntryAndCombinedMessages(entry);
    return;
  }
  QLLog("sendNonUrgentInternetMessage - got account %@", account->smallDescription());

  const std::optional<std::vector<Message>> combined = message->combinedMessages();
  std::optional<hvx::Value::Array> bulked;
  std::optional<hvx::ValueDictionary> body;
  // Decides which payload is filled: an entry with combined messages sends `bulked` and leaves
  // `body` empty, a sole message does the reverse.
  const bool isBulked = combined && !combined->empty();
  if (isBulked) {
    hvx::Value::Array list;
    // The entry's own dictionary leads and the absorbed ones follow in their combined order. A
    // message without a dictionary adds nothing, so the list can be shorter than the message count
    // logged below: four messages, one without a dictionary, give three elements.
    if (std::optional<hvx::ValueDictionary> own = message->message()) list.push_back(hvx::Value(std::move(*own)));
    for (const Message& other : *combined) {
      if (std::optional<hvx::ValueDictionary> its = other->message()) list.push_back(hvx::Value(std::move(*its)));
    }
    bulked = std::move(list);
    QLLog("account %@ sendNonUrgentInternetMessage: bulked: %lu to: %@ identifier: %@ guid: %@",
          account->smallDescription(), combined->size() + 1, describeDestinations(message->destinations()),
          QLTruncatedLoggingStringForString(message->fromID().value_or("")), orNull(message->guid()));
  } else {
    QLLog("Sending individual non-urgent internet message %@", orNull(message->guid()));
    body = message->message();
  }

  std::optional<hvx::Value> deliveryStatusContext;
  if (std::optional<hvx::ValueDictionary> context = message->deliveryStatusContext()) {
    deliveryStatusContext = hvx::Value(std::move(*context));
  }
  // The entry is captured by value because the completion may run after sendEntry has returned,
  // when the `entry` and `message` references may no longer be valid.
  auto completion = [entry, isBulked](int64_t responseCode, const std::optional<HVXError>& error,
                                                bool lastCall) {
    QLLog(isBulked ? "Deleting sent non-urgent internet message with guid %@? %@. Error? %@ response code %ld"
                   : "Deleting sent non-urgent internet outgoing sole message with guid %@? %@. Error? %@ response "
                     "code %ld",
          orNull(entry.message->guid()), lastCall ? "YES" : "NO", describeError(error), responseCode);
    // The completion can be called several times for one send. Acting on an earlier call would
    // delete or release the rows while the send is still going on.
    if (!lastCall) return;
    // The bookkeeping needs nothing of the window, so it is done even once the window is gone.
    onMainQueue([entry, responseCode, error] { finishEntry(entry, responseCode, error); });
  };
  try {
    // Sender, destinations, flags, expiration and priority come from the entry's own message
    // alone; absorbed messages contribute just their dictionaries. Combining therefore relies on
    // canCombineWithMessage accepting only messages that these values also suit.
    account
        ->sendMessageBulkedPayloadFromIDToDestinationsUseDictAsTopLevelDataToEncryptEncryptPayloadWantsResponseExpirationDateCommandWantsDeliveryStatusDeliveryStatusContextMessageUUIDPriorityLocalDeliveryWillSendBlockCompletionBlock(
            body, bulked, message->fromID().value_or(""), message->destinations().value_or(std::vector<std::string>()),
            message->useDictAsTopLevel(), message->dataToEncrypt(), message->encryptPayload(),
            message->wantsResponse(), message->expirationDate(), message->command(), message->wantsDeliveryStatus(),
            deliveryStatusContext, message->messageUUID(), message->priority(), false, {}, std::move(completion));
  } catch (const std::exception& exception) {
    QLWarn("Exception caught forwarding to account: %@", exception.what());
    QLLogBacktrace();
    QLLogSimulateCrashForException(exception.what());
    // An exception counts as final. The rows are already marked as sent, so if they were left as
    // they are, no later gathering of unsent messages would return them.
    deleteEntryAndCombinedMessages(entry);
  }
}

// Code 0 deletes the rows, a retryable code makes them unsent again, and any other code is first
// reported to clients and then deletes them.
void NonUrgentInternetSendWindow::finishEntry(const Entry& entry, int64_t responseCode,
                                              const std::optional<HVXError>& error) {
  platform::assertMainQueue();
  if (responseCode != 0 && isRetryableResponseCode(responseCode)) {
    QLLog("Non-urgent internet message %@ failed with response code %ld - keeping it for the next window",
          orNull(entry.message->guid()), responseCode);
    // Nothing is broadcast on this path, since the messages get another try and the code is not
    // their final result.
    markEntryAndCombinedMessagesUnsent(entry);
    return;
  }
  if (responseCode != 0) broadcastFailure(entry, responseCode, error);
  deleteEntryAndCombinedMessages(entry);
}

// The store is looked up by the entry's class and used for the absorbed messages too. Messages
// without a GUID are passed over, and without a store nothing is deleted although the log lines
// still appear.
void NonUrgentInternetSendWindow::deleteEntryAndCombinedMessages(const Entry& entry) {
  HVXDMessageStore::Ref store = HVXDMessageStore::sharedInstanceForDataProtectionClass(entry.dataProtectionClass);
  if (std::optional<std::string> guid = entry.message->guid()) {
    QLLog("Deleting non-urgent internet outgoing message with guid %@", *guid);
    if (store) store->deleteOutgoingMessageWithGUIDAlternateGUID(*guid, entry.message->alternateGUID());
  }
  for (const Message& other : entry.message->combinedMessages().value_or(std::vector<Message>())) {
    std::optional<std::string> guid = other->guid();
    if (!guid) continue;
    QLLog("Deleting non-urgent internet outgoing combinedMessage with guid %@", *guid);
    if (store) store->deleteOutgoingMessageWithGUIDAlternateGUID(*guid, std::nullopt);
  }
}

// Reverses the marking done in gatherOutgoingEntries, for the absorbed messages as well, so that
// each can be gathered and combined afresh.
void NonUrgentInternetSendWindow::markEntryAndCombinedMessagesUnsent(const Entry& entry) {
  HVXDMessageStore::Ref store = HVXDMessageStore::sharedInstanceForDataProtectionClass(entry.dataProtectionClass);
  if (!store) return;
  if (std::optional<std::string> guid = entry.message->guid()) store->markOutgoingMessageWithGUIDAsSent(*guid, false);
  for (const Message& other : entry.message->combinedMessages().value_or(std::vector<Message>())) {
    if (std::optional<std::string> guid = other->guid()) store->markOutgoingMessageWithGUIDAsSent(*guid, false);
  }
}

// The client that asked for the send is long gone: the clients of the service that consume
// outgoing-message updates hear the final code of each message of the entry.
void NonUrgentInternetSendWindow::broadcastFailure(const Entry& entry, int64_t responseCode,
                                                   const std::optional<HVXError>& error) {
  std::shared_ptr<HVXDAccount> account = accountFor(entry.message->accountGUID());
  std::shared_ptr<HVXDService> service = account ? account->service() : nullptr;
  std::shared_ptr<::HVXDaemon> daemon = ::HVXDaemon::sharedInstance();
  // Without a service there is no topic to address, and without a daemon no broadcaster, so the
  // failure goes unreported and finishEntry still deletes the rows.
  if (!service || !daemon) return;
  // Clients get an error in either case: a code of 7 that arrived without one is reported as an
  // HVXError with code 7 in HVXSendErrorDomain.
  const std::optional<HVXError> reported =
      error ? error : std::optional<HVXError>(HVXError(std::string(HVXSendErrorDomain), responseCode));
  // Absorbed messages get events of their own, because each carries its own identifier and
  // alternate GUID, and an event for the entry's message would not name them.
  std::vector<Message> messages{entry.message};
  for (const Message& other : entry.message->combinedMessages().value_or(std::vector<Message>())) {
    messages.push_back(other);
  }
  for (const Message& message : messages) {
    // Built anew for each message, so the device of one message cannot carry over to the next one
    // that has none.
    hvx::ValueDictionary context;
    context.set(std::string(HVXMessageContextServiceIdentifierKey), hvx::Value(service->identifier()));
    if (std::optional<std::string> device = message->localDestinationDeviceUUID()) {
      context.set(std::string(HVXMessageContextOriginalDestinationDeviceKey), hvx::Value(*device));
    }
    QLLog("Telling clients of %@ that non-urgent internet message %@ failed with response code %ld",
          service->identifier(), orNull(message->identifier()), responseCode);
    // Without a proxy this message's event is dropped and the loop goes on to the next.
    if (::HVXDaemon::EventProxy proxy = daemon->broadcasterForTopicEntitlementMessageContext(
            service->pushTopic(), std::string(kHVXMessagingEntitlement), nullptr)) {
      proxy->messageIdentifierAlternateCallbackIDForAccountUpdatedWithResponseCodeErrorLastCallContext(
          message->identifier(), message->alternateGUID(), account->uniqueID(), responseCode, reported, true, context);
    }
  }
}

}  // namespace hvx::store
