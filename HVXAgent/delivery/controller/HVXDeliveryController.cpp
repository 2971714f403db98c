/*
 * Takes a send from the public entry to the point where its payload goes out: it builds the wire
 * message, queues a record under the destination set and service, and makes sure peer tokens are
 * known for the destinations. A finished lookup takes the waiting records off the queue and starts
 * a FanoutSend for each, so one lookup can serve several sends to the same destinations. A failed
 * lookup ends in one of three ways: the send is parked until push connects again, narrowed to the
 * destinations that have tokens, or reported to its completion as an error. Accessory messages
 * leave this path before queueing. The queues and the parked sends are plain members without
 * locks, so the code relies on running on the main queue, and queue changes are followed by a
 * fast-dormancy check.
 */
#include "HVXAgent/delivery/controller/HVXDeliveryController.h"

#include <cmath>

#include "HVXAgent/core/api/HVXDaemon.h"
#include "HVXAgent/delivery/api/HVXPushDeliveryShared.h"
#include "HVXAgent/delivery/controller/DeliveryPayloadRules.h"
#include "HVXAgent/delivery/controller/DeliverySendErrors.h"
#include "HVXAgent/delivery/controller/FanoutSend.h"
#include "HVXAgent/encryption/api/HVXPeerIDManager.h"
#include "platform/device/QLMobileNetworkManager.h"
#include "platform/foundation/HVXMessageKeys.h"
#include "platform/log/LoggingStringForArray.h"
#include "platform/log/QLLog.h"
#include "platform/log/TruncatedLoggingString.h"
#include "platform/prefs/QLPreferences.h"
#include "platform/push/HVXPushHandler.h"
#include "platform/runtime/Clock.h"
#include "platform/runtime/DispatchAfter.h"
#include "platform/runtime/Queue.h"
#include "platform/serverbag/HVXServerBag.h"
#include "platform/strings/TokenURIs.h"
#include "platform/transferservices/AttachmentTemporaryFile.h"
#include "platform/transferservices/QLTransferServicesController.h"

namespace hvx::delivery {
namespace {

constexpr hvx::LogHandle kLog = OSLogHandleForHVXCategory("Delivery");
// A lookup that completes more than this long after the message's expiry fails the send.
constexpr double kExpiryGraceSeconds = 5;
// Only sends with more time-out than this are parked while the device is offline.
constexpr double kMinimumParkingTimeout = 300;
constexpr const char* kPreferenceDomain = "com.vexlo.hvx";
constexpr const char* kForceAttachmentKey = "ForceAttachmentMessage";

// The peer query takes the identity as a Value, so a missing identity is passed as a
// default-constructed one.
hvx::Value identityValue(const std::optional<hvx::Data>& identity) {
  return identity ? hvx::Value(*identity) : hvx::Value();
}

// Message building, the expiry check and the parking time-out all read this clock, so the
// differences taken between their dates are in the same seconds.
hvx::Date now() { return hvx::Date{platform::Clock::now()}; }

// "(<uri>: <domain> <code>, ...)" with each URI truncated.
std::string lookupErrorsDescription(const std::optional<hvx::Value>& errors) {
  // Errors that are absent or not a dictionary give "(null)"; an empty dictionary gives "()", so
  // the two cases stay distinct in the log.
  const hvx::ValueDictionary* byURI = errors ? errors->dictionaryValue() : nullptr;
  if (!byURI) return "(null)";
  std::vector<std::string> parts;
  for (const auto& [uri, error] : *byURI) {
    // An entry that does not decode as an error still shows its URI, with "?" in place of domain
    // and code.
    std::optional<HVXError> decoded = HVXError::fromDictionaryRepresentation(error);
    parts.push_back(QLTruncatedLoggingStringForString(uri) + ": " +
                    (decoded ? decoded->domain() + " " + std::to_string(decoded->code()) : std::string("?")));
  }
  // The separator goes before each part but the first: parts "a: D 5" and "b: ?" give "(a: D 5, b:
  // ?)".
  std::string out = "(";
  for (size_t i = 0; i < parts.size(); ++i) out += (i ? ", " : "") + parts[i];
  return out + ")";
}

// Each service has its own key, so service "x" reads "service-max-timeout-x". Without a bag there
// is no value, and the message builder has to work without a limit from here.
std::optional<uint64_t> maxTimeoutFromBag(const std::string& service) {
  std::shared_ptr<HVXServerBag> bag = HVXServerBag::sharedInstanceForBagType(1);
  if (!bag) return std::nullopt;
  return bag->uint64ForKey("service-max-timeout-" + service);
}

// Runs at each attachment decision, not once at construction, so the warning is logged each time
// the preference is found set.
bool forceAttachmentsFromPreferences() {
  const bool forced = QLGetCachedDomainBoolForKey(kPreferenceDomain, kForceAttachmentKey);
  if (forced) QLWarn(kLog, "Forcing attachment message default set");
  return forced;
}

}  // namespace

// Registration needs a shared_ptr to the controller, which does not exist until make_shared has
// returned, so it cannot be done in the constructor. A controller built directly would not be a
// listener, and its parked sends would miss the return of the connection. Callbacks are asked for
// on the main queue, where the rest of the state is used.
std::shared_ptr<HVXDeliveryController> HVXDeliveryController::create(Options options) {
  auto controller = std::make_shared<HVXDeliveryController>(std::move(options));
  if (controller->options_.pushHandler) {
    controller->options_.pushHandler->addListenerTopicsCommandsQueue(
        std::static_pointer_cast<HVXPushHandlerDelegate>(controller), {}, {}, platform::Queue::main());
  }
  return controller;
}

// Fills in only the options the caller left unset, so a test can replace one collaborator and keep
// the other defaults. The shared-instance getters may still yield null, which is why later code
// checks these pointers before use.
HVXDeliveryController::HVXDeliveryController(Options options) : options_(std::move(options)) {
  if (!options_.messageDelivery) options_.messageDelivery = HVXPushDeliveryShared();
  if (!options_.pushHandler) {
    options_.pushHandler = HVXPushHandler::sharedInstanceWithPortName(std::string(hvx::core::kHVXDaemonPushPortName));
  }
  if (!options_.networkManager) options_.networkManager = QLMobileNetworkManager::sharedInstance();
  if (!options_.transfers) options_.transfers = [] { return QLTransferServicesController::sharedInstance(); };
  if (!options_.maxTimeout) options_.maxTimeout = maxTimeoutFromBag;
  if (!options_.forceAttachments) options_.forceAttachments = forceAttachmentsFromPreferences;
  if (options_.attachmentDirectory.empty()) {
    options_.attachmentDirectory = platform::AttachmentTemporaryFile::defaultDirectory();
  }
}

// Removes the dormancy token whether or not sends are still queued, so it cannot outlive the
// controller. The listener is removed by raw pointer because shared_from_this() no longer works
// during destruction.
HVXDeliveryController::~HVXDeliveryController() {
  if (options_.networkManager) options_.networkManager->removeFastDormancyDisableToken(kFastDormancyToken);
  if (options_.pushHandler) options_.pushHandler->removeListener(this);
}

// A missing push handler counts as disconnected, so a replay that finds none puts its sends back.
bool HVXDeliveryController::isPushConnected() const {
  return options_.pushHandler && options_.pushHandler->isConnected();
}

// ---- the public entry and the builder ----

void HVXDeliveryController::
    sendMessageDictionaryMessageIDDataToEncryptOnServiceWantsResponseExpirationDateEnforceRemoteTimeoutsCanUseLargePayloadSendOnePerTokenAllowPartialSendsToSucceedPriorityFireAndForgetFromIDFromIdentityToPeopleAccessTokenTopicRegistrationPropertiesFakeMessageAlwaysSkipSelfAckBlockWillSendBlockSendCompletionBlock(
        const hvx::ValueDictionary& messageDictionary, const std::optional<std::string>& messageID,
        const std::optional<hvx::Data>& dataToEncrypt, const std::string& service, bool wantsResponse,
        const std::optional<hvx::Date>& expirationDate, bool enforceRemoteTimeouts, bool canUseLargePayload,
        bool sendOnePerToken, bool allowPartialSendsToSucceed, int64_t priority, bool fireAndForget,
        const std::string& fromID, const std::optional<hvx::Data>& fromIdentity, const std::optional<URIs>& toPeople,
        const std::optional<hvx::Data>& accessToken, const std::optional<std::string>& topic,
        const std::optional<HVXRegistrationProperties>& registrationProperties, bool fakeMessage,
        bool alwaysSkipSelf, AckBlock ackBlock, WillSendBlock willSendBlock, SendCompletion sendCompletionBlock) {
  platform::assertMainQueue();
  BuildSend build;
  // Priority is reduced to a flag here: 300 gives high priority, and any other value, such as 200,
  // does not. The target URI stays unset because this entry names its destinations through
  // toPeople.
  build.message = PeerMessageRequest{.messageDictionary = messageDictionary,
                                     .messageID = messageID,
                                     .highPriority = priority == 300,
                                     .fireAndForget = fireAndForget,
                                     .wantsResponse = wantsResponse,
                                     .expirationDate = expirationDate,
                                     .enforceRemoteTimeouts = enforceRemoteTimeouts,
                                     .fromID = fromID,
                                     .toID = std::nullopt,
                                     .accessToken = accessToken,
                                     .topic = topic,
                                     .ackBlock = nullptr};
  // The builder's block takes the message and the caller's takes nothing, so a wrapper drops the
  // argument. An empty block is left empty: wrapping it would produce a block that looks set and
  // fails when called.
  if (ackBlock) {
    build.message.ackBlock = [ack = std::move(ackBlock)](const std::shared_ptr<HVXMessage>&) { ack(); };
  }
  // The message stays null until _sendMessageDictionary has built it from the request above.
  build.send = LookupSend{.message = nullptr,
                          .dataToEncrypt = dataToEncrypt,
                          .service = service,
                          .fromID = fromID,
                          .fromIdentity = fromIdentity,
                          .toID = std::nullopt,
                          .toPeople = {},
                          .canUseLargePayload = canUseLargePayload,
                          .sendOnePerToken = sendOnePerToken,
                          .allowPartialSendsToSucceed = allowPartialSendsToSucceed,
                          .registrationProperties = registrationProperties,
                          .fakeMessage = fakeMessage,
                          .alwaysSkipSelf = alwaysSkipSelf,
                          .willSendBlock = std::move(willSendBlock),
                          .completion = std::move(sendCompletionBlock)};
  build.toPeople = toPeople;
  _sendMessageDictionary(std::move(build));
}

void HVXDeliveryController::_sendMessageDictionary(BuildSend build) {
  LookupSend send = std::move(build.send);
  // Both IDs are copied out before the request is moved into the builder; after the move they
  // could no longer be read from it.
  send.toID = build.message.toID;
  send.fromID = build.message.fromID;
  send.message = buildPeerMessage(std::move(build.message), send.service, now(), options_.maxTimeout);
  // A given list wins even when it is empty, and the target URI is used only when no list was
  // given. With neither, toPeople stays empty and _sendMessage reports that there are no
  // destinations.
  if (build.toPeople) {
    send.toPeople = std::move(*build.toPeople);
  } else if (send.toID) {
    send.toPeople = {*send.toID};
  }
  // The builder decides the message's class, so this can be tested only after building. An
  // accessory message gets its completion handed over here and must not go on to _sendMessage,
  // which would queue it and look up peers.
  if (auto accessory = std::dynamic_pointer_cast<HVXPeerAccessoryMessage>(send.message)) {
    _handleAccessoryMessage(send.toPeople, accessory, send.service, send.fromID, send.fromIdentity,
                            std::move(send.completion));
    return;
  }
  // No date marks this as a first attempt; a replay passes the date of the original one.
  _sendMessage(std::move(send), std::nullopt);
}

// ---- queueing and the peer lookup ----

void HVXDeliveryController::_sendMessage(LookupSend send, std::optional<hvx::Date> firstAttemptDate) {
  // Keeps the start of the very first attempt across replays, so that time spent parked counts
  // against the time-out. Restarting the clock at each replay would let a send wait without end.
  const hvx::Date firstAttempt = firstAttemptDate.value_or(now());
  // With nobody to send to, nothing would ever report on the send.
  if (send.toPeople.empty()) {
    QLWarn(kLog, "Asked to send message %@ to no destinations", send.message ? send.message->description() : "");
    if (send.completion) {
      send.completion(shared_from_this(), send.toPeople, kSendNoTokensCode, sendError(kSendNoTokensCode), true);
    }
    return;
  }
  // The record has to be queued before any lookup or direct handling, since both deliver by taking
  // records off the queue.
  _queueMessage(send, send.toPeople, send.toPeople);
  std::shared_ptr<HVXPeerIDManager> peers = HVXPeerIDManager::sharedInstance();
  // Without a peer manager the failure still goes through lookupCompleted, which also removes the
  // record queued just above. It is passed as not offline, so the send is not parked.
  if (!peers) {
    lookupCompleted(send, firstAttempt, false, std::nullopt, false);
    return;
  }
  URIs lookups;
  for (const std::string& uri : send.toPeople) {
    // Only destinations without known tokens are queried, but the completion works on the send's
    // full list: with A known and B unknown, B alone is looked up and both are then handled.
    if (!peers->hasPeerTokensForURIFromURIService(uri, send.fromID, send.service)) lookups.push_back(uri);
  }
  // With all tokens known the queue is handled at once, including other sends still waiting under
  // the same destinations and service.
  if (lookups.empty()) {
    _handleMessagesForURIs(send.toPeople, send.toPeople, send.service);
    return;
  }
  // The query holds its own copy of the send but only a weak reference to the controller, so a
  // pending lookup does not keep the controller alive.
  std::weak_ptr<HVXDeliveryController> weak = weak_from_this();
  const bool started = peers->startQueryForURIsFromIdentityFromURIFromServiceForSendingForRefreshCompletionBlock(
      lookups, identityValue(send.fromIdentity), send.fromID, send.service, true, false,
      [weak, send, firstAttempt](const std::string&, const hvx::Value&, const std::string&, bool success,
                                 const std::optional<hvx::Value>& errors, bool offline) {
        if (auto self = weak.lock()) self->lookupCompleted(send, firstAttempt, success, errors, offline);
      });
  // A query that did not start never calls back: the send fails now instead of waiting for ever.
  if (!started) lookupCompleted(send, firstAttempt, false, std::nullopt, false);
}

void HVXDeliveryController::_queueMessage(const LookupSend& send, const URIs& uris, const URIs& originalURIs) {
  // Nothing is queued without a message: later steps find a record again by its message object.
  if (!send.message || uris.empty()) return;
  auto record = std::make_shared<QueuedSend>();
  record->message = send.message;
  record->dataToEncrypt = send.dataToEncrypt;
  record->block = send.completion;
  record->willSendBlock = send.willSendBlock;
  record->from = send.fromID;
  record->fromIdentity = send.fromIdentity;
  record->to = send.toID;
  record->originalURIs = originalURIs;
  record->service = send.service;
  record->useLargeSize = send.canUseLargePayload;
  record->onePerToken = send.sendOnePerToken;
  record->registrationProperties = send.registrationProperties;
  record->fakeMessage = send.fakeMessage;
  record->alwaysSkipSelf = send.alwaysSkipSelf;
  // The queue key is the original destination set, not the narrowed one. A partial send to [B] out
  // of [A, B] is therefore filed under [A, B], where _handleMessageForURIs looks for it.
  queues_.append(originalURIs.empty() ? uris : originalURIs, send.service, std::move(record));
  _checkFastDormancy();
}

void HVXDeliveryController::lookupCompleted(const LookupSend& send, hvx::Date firstAttemptDate, bool success,
                                            const std::optional<hvx::Value>& errors, bool offline) {
  const URIs& uris = send.toPeople;
  // Holds the controller for the whole method, because a completion called below may release the
  // caller's last reference to it.
  std::shared_ptr<::HVXDeliveryController> self = shared_from_this();
  // Another send's lookup of the same destinations handled this one already: its report is due
  // from there, never a second one from here.
  if (!success && !queues_.contains(send.message.get(), uris, send.service)) return;

  const hvx::Date current = now();
  // For a message expiring at second 100, a lookup that ends at 104 goes on and one that ends at
  // 106 fails the send. A message without an expiry date skips this check. It comes before the
  // success branch, so even a successful lookup does not send a message that is too old.
  if (std::optional<hvx::Date> expiry = send.message->expirationDate();
      expiry && current.secondsSince2001 - expiry->secondsSince2001 > kExpiryGraceSeconds) {
    // The test at the top covers failed lookups only. After a successful one the record may
    // already have been taken by another send's lookup, and failing it here would report it twice.
    if (!queues_.contains(send.message.get(), uris, send.service)) return;
    _discardMessageForURIs(send.message.get(), uris, send.service);
    QLLog(kLog, "Query completed but message for IDs %@ has already expired. Failing.", QLLoggingStringForArray(uris));
    if (send.completion) send.completion(self, uris, kSendFailedCode, sendError(kSendFailedCode), true);
    return;
  }
  if (success) {
    // If another lookup already took the records, the queue is empty and this starts nothing.
    _handleMessagesForURIs(uris, uris, send.service);
    return;
  }
  const double timeout = send.message->timeout();
  // With a time-out of 600 and a first attempt 200 seconds ago the send is parked; with a time-out
  // of exactly 300 it is not, as the comparison is strict. Parking is tried before a partial send,
  // so an offline device waits for the full set of destinations.
  if (offline && timeout > kMinimumParkingTimeout &&
      std::fabs(current.secondsSince2001 - firstAttemptDate.secondsSince2001) <= timeout) {
    park(send, firstAttemptDate);
    return;
  }
  std::shared_ptr<HVXPeerIDManager> peers = HVXPeerIDManager::sharedInstance();
  if (send.allowPartialSendsToSucceed && peers) {
    URIs messagable;
    for (const std::string& uri : uris) {
      if (peers->hasPeerTokensForURIFromURIService(uri, send.fromID, send.service)) messagable.push_back(uri);
    }
    QLLog(kLog, "Found messagable people: %@", QLLoggingStringForArray(messagable));
    // The sender's own URI alone is not worth a partial send. For sender A and destinations [A,
    // B], tokens for B alone or for both let the send go on, while tokens for A alone let it fall
    // through to the failure below.
    if (messagable.size() >= 2 || (messagable.size() == 1 && messagable.front() != send.fromID)) {
      // Only this send's record is re-queued and handed on: the other sends of the same
      // destinations wait for their own lookups (one may refuse a partial delivery).
      _discardMessageForURIs(send.message.get(), uris, send.service);
      LookupSend partial = send;
      partial.toPeople = messagable;
      // Passing the full list as the original URIs keeps the record under the key that the next
      // call searches.
      _queueMessage(partial, messagable, uris);
      _handleMessageForURIs(send.message.get(), messagable, uris, send.service);
      return;
    }
  }
  QLLog(kLog, "Peer ID manager failed lookup for IDs: %@   (Errors: %@)", QLLoggingStringForArray(uris),
        lookupErrorsDescription(errors));
  _discardMessageForURIs(send.message.get(), uris, send.service);
  // The report has room for one underlying error, and the last destination's is used: for [A, B]
  // that is B's entry, or none if the errors hold nothing for B.
  std::optional<hvx::Value> underlying;
  if (errors && !uris.empty()) {
    if (const hvx::Value* last = errors->find(uris.back())) underlying = *last;
  }
  if (send.completion) {
    send.completion(self, uris, kSendNoTokensCode, sendErrorWithUnderlyingValue(kSendNoTokensCode, underlying), true);
  }
}

void HVXDeliveryController::_handleMessagesForURIs(const URIs& uris, const URIs& originalURIs,
                                                   const std::string& service) {
  if (uris.empty()) return;
  // The records are off the queue before the first one runs, so a completion that queues a new
  // send to the same destinations does not add to the list being walked.
  std::vector<DeliverySendQueues::Record> records = queues_.take(originalURIs, service);
  _checkFastDormancy();
  for (DeliverySendQueues::Record& record : records) FanoutSend::run(shared_from_this(), std::move(record), uris, service);
  _checkFastDormancy();
}

void HVXDeliveryController::_handleMessageForURIs(const HVXPeerMessage* message, const URIs& uris,
                                                  const URIs& originalURIs, const std::string& service) {
  if (uris.empty()) return;
  DeliverySendQueues::Record record = queues_.takeRecord(message, originalURIs, service);
  _checkFastDormancy();
  // No record means that this send was already taken or discarded, and nothing is started.
  if (record) FanoutSend::run(shared_from_this(), std::move(record), uris, service);
  _checkFastDormancy();
}

void HVXDeliveryController::_emptyMessagesForURIs(const URIs& uris, const std::string& service) {
  if (uris.empty()) return;
  // Here empty() is an action, not a query: it drops the queue and tells whether there was one to
  // drop.
  if (queues_.empty(uris, service)) {
    QLLog(kLog, "Emptying message queue for URIs: %@", QLLoggingStringForArray(uris));
  } else {
    QLLog(kLog, "No queued items to remove for URIs: %@", QLLoggingStringForArray(uris));
  }
  _checkFastDormancy();
}

void HVXDeliveryController::_discardMessageForURIs(const HVXPeerMessage* message, const URIs& uris,
                                                   const std::string& service) {
  if (uris.empty()) return;
  if (queues_.discard(message, uris, service)) {
    QLLog(kLog, "Removing message from queue for URIs: %@", QLLoggingStringForArray(uris));
  } else {
    QLLog(kLog, "No queued message matched for removal for URIs: %@", QLLoggingStringForArray(uris));
  }
  _checkFastDormancy();
}

// ---- offline parking and replay ----

void HVXDeliveryController::park(const LookupSend& send, hvx::Date firstAttemptDate) {
  // The replay queues the send again: its present record goes now, so it waits only once.
  _discardMessageForURIs(send.message.get(), send.toPeople, send.service);
  QLLog(kLog,
        "Query failed because the device is offline. Enqueuing for the return of networking since we have timeout "
        "time left. Number of offline sends enqueued ahead of us: %lu.",
        static_cast<int64_t>(offline_.count()));
  std::weak_ptr<HVXDeliveryController> weak = weak_from_this();
  // The first block starts the send over with its original first-attempt date, including a new
  // lookup, since tokens may have changed meanwhile. The second gives the completion its final
  // failure report.
  OfflineSends::Handle parked = offline_.park(
      [weak, send, firstAttemptDate] {
        if (auto self = weak.lock()) self->_sendMessage(send, firstAttemptDate);
      },
      [weak, send] {
        auto self = weak.lock();
        QLLog(kLog, "Offline send for IDs %@ ran out of time while parked. Failing.", QLLoggingStringForArray(send.toPeople));
        if (send.completion) {
          send.completion(self, send.toPeople, kSendNoTokensCode, sendError(kSendNoTokensCode), true);
        }
      });
  // A parked send whose time-out runs out before the connection lets it go fails then.
  const double left = send.message->timeout() - std::fabs(now().secondsSince2001 - firstAttemptDate.secondsSince2001);
  // Held weakly so that the timer does not keep a send and its blocks alive after it has been
  // replayed.
  std::weak_ptr<OfflineSends::Parked> weakParked = parked;
  // The remaining time is floored at zero: a send parked right at its limit may have used it up by
  // now, and then expires as soon as the timer can run.
  ql_dispatch_after(
      [weak, weakParked] {
        auto self = weak.lock();
        auto handle = weakParked.lock();
        // The timer is not cancelled when a send is replayed, so the offline list has the last
        // word on whether this handle may still expire.
        if (!self || !handle || !self->offline_.expire(handle)) return;
        handle->expire();
      },
      left > 0 ? left : 0);
  // Parked while connected: no change of the connection may come, so the replay is due now.
  if (isPushConnected() && offline_.takeForReplay()) {
    ql_dispatch_after(
        [weak] {
          if (auto self = weak.lock()) self->replayOfflineSends();
        },
        kOfflineReplayDelay);
  }
}

void HVXDeliveryController::handlerIsConnectedChanged(const std::shared_ptr<HVXPushHandler>&, bool isConnected) {
  // A lost connection needs no action here, because replayOfflineSends checks the connection again
  // before it sends.
  if (!isConnected || offline_.parkedCount() == 0) return;
  QLLog(kLog,
        "HVXDelivery has %lu pending offline messages and sees that push is now connected - scheduling a send "
        "attempt in %f seconds.",
        static_cast<int64_t>(offline_.parkedCount()), kOfflineReplayDelay);
  // A replay is scheduled only when the list grants one; park() follows the same rule.
  if (!offline_.takeForReplay()) return;
  std::weak_ptr<HVXDeliveryController> weak = weak_from_this();
  ql_dispatch_after(
      [weak] {
        if (auto self = weak.lock()) self->replayOfflineSends();
      },
      kOfflineReplayDelay);
}

void HVXDeliveryController::replayOfflineSends() {
  std::vector<OfflineSends::Handle> taken = offline_.beginReplay();
  // The connection may have dropped during the delay. The sends then go back on the list and wait
  // for the next connected change, while their expiry timers keep running.
  if (!isPushConnected()) {
    QLLog(kLog, "Push is NOT still connected - readding %lu offline message sends.",
          static_cast<int64_t>(taken.size()));
    offline_.readd(std::move(taken));
    QLLog(kLog, "Total offline message sends enqueued: %lu.", static_cast<int64_t>(offline_.count()));
    return;
  }
  QLLog(kLog, "Push is still connected - replaying %lu offline message sends.", static_cast<int64_t>(taken.size()));
  for (const OfflineSends::Handle& parked : taken) {
    // Handles already marked done are skipped, so no send is started or reported again from here.
    if (parked->done) continue;
    // Marked before the replay runs, because the replay may park the same send again at once. That
    // creates a new handle, and this one must already count as finished.
    parked->done = true;
    parked->replay();
  }
  QLLog(kLog, "Done replaying %lu offline message sends.", static_cast<int64_t>(taken.size()));
}

// ---- limits and fast dormancy ----

int64_t HVXDeliveryController::_maxPayloadSizeForMessage(const QueuedSend& record) const {
  // Without a push delivery there are no size limits to read, and the result is 0.
  if (!options_.messageDelivery) return 0;
  return maxPayloadSize(options_.messageDelivery->maxMessageSize(), options_.messageDelivery->maxLargeMessageSize(),
                        record.useLargeSize);
}

bool HVXDeliveryController::_forceAttachmentForMessage(const QueuedSend& record) const {
  std::optional<int64_t> command;
  // The command is read from the message's additional entries. If there is none, or it is not an
  // integer, the preference alone decides.
  if (record.message) {
    if (std::optional<hvx::ValueDictionary> additional = record.message->additionalDictionary()) {
      if (const hvx::Value* value = additional->find(HVXCommandKey)) command = value->as<int64_t>();
    }
  }
  // The pointer message is what announces an uploaded attachment. Forcing it into an attachment
  // too would need another pointer message, and so on without end.
  if (command == kAttachmentPointerCommand) return false;
  return options_.forceAttachments && options_.forceAttachments();
}

// Brings the token in line with the queues instead of counting sends, so extra calls do no harm. A
// parked send has left the queues and so does not hold the token while it waits for the network.
void HVXDeliveryController::_checkFastDormancy() {
  if (!options_.networkManager) return;
  if (queues_.isEmpty()) {
    options_.networkManager->removeFastDormancyDisableToken(kFastDormancyToken);
  } else {
    options_.networkManager->addFastDormancyDisableToken(kFastDormancyToken);
  }
}

}  // namespace hvx::delivery
