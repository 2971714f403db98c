/*
 * Carries one peer message to many destinations in a single push and gives each destination its
 * own result as answers come back by token. A chunk starts empty or takes its envelope from a peer
 * message, is filled entry by entry, and is written out by messageBody with the entries as a list.
 * The entry list, the set of tokens still awaiting an answer and the running byte count are the
 * shared state. Callers ask hasSpaceForAggregatableMessage before adding, because adding checks no
 * limit. An answer for a token removes it from both collections before that entry's completion
 * runs, so a repeated answer finds nothing.
 */
#include "HVXAgent/delivery/messages/HVXPeerAggregateMessage.h"

#include <algorithm>

#include "HVXAgent/delivery/messages/HVXPeerMessage.h"
#include "HVXAgent/delivery/messages/PeerMessageBody.h"
#include "HVXAgent/encryption/api/HVXPeerIDManager.h"
#include "platform/error/HVXErrorDomains.h"
#include "platform/log/QLLog.h"
#include "platform/log/TruncatedLoggingString.h"

namespace {

constexpr hvx::LogHandle kLog = OSLogHandleForHVXCategory("AggregateMessage");

// Rate limiting only gets its own warning; the entry fails like any other, and the peer tokens are
// kept.
constexpr int64_t kRateLimited = 7000;
constexpr int64_t kBadSignature = 5032;
// The code inside the error handed to a failed entry, whatever the server answered: for 5032 the
// completion receives 5032 as its response code and an error with code 2.
constexpr int64_t kFailedSendCode = 2;

// Every other code counts as a failure, including those processResponse has no branch for.
bool isSuccess(int64_t code) { return code == 0 || code == 1 || code == 1002 || code == 1003; }

std::string truncated(const std::optional<std::string>& text) {
  return text ? QLTruncatedLoggingStringForString(*text) : std::string("(null)");
}

std::string truncated(const std::optional<hvx::Data>& bytes) {
  return bytes ? hvx::truncatedLoggingStringForBytes(*bytes) : std::string("(null)");
}

// For the log only: two tokens give "{(first, second)}" with each shortened, and an empty set
// gives "{()}".
std::string tokensDescription(const HVXPeerAggregateMessage::Tokens& tokens) {
  std::string text = "{(";
  bool first = true;
  for (const hvx::Data& token : tokens) {
    if (!first) text += ", ";
    first = false;
    text += hvx::truncatedLoggingStringForBytes(token);
  }
  return text + ")}";
}

}  // namespace

// A response is wanted unless a factory or caller says otherwise; the factory taking a peer
// message overwrites this with that message's own setting.
HVXPeerAggregateMessage::HVXPeerAggregateMessage() { setWantsResponse(true); }

// A high-priority chunk keeps the timeout it was constructed with; only normal priority gets the
// fixed one. No size limit is set here.
std::shared_ptr<HVXPeerAggregateMessage> HVXPeerAggregateMessage::initWithHighPriority(bool highPriority) {
  auto chunk = std::make_shared<HVXPeerAggregateMessage>();
  chunk->setHighPriority(highPriority);
  if (!highPriority) chunk->setTimeout(HVXPeerMessage::kNormalPriorityTimeout);
  chunk->setChunkNumber(1);
  return chunk;
}

// Copies the envelope only, so the chunk has no entries yet. The peer message's timeout is
// honoured for high priority alone; at normal priority the fixed timeout replaces it. The service
// and identity are kept because processResponse needs them to look up and forget peer tokens.
std::shared_ptr<HVXPeerAggregateMessage> HVXPeerAggregateMessage::initWithPeerMessageServiceFromIdentityMaxSize(
    const HVXPeerMessage& peerMessage, std::optional<std::string> service, std::optional<hvx::Data> fromIdentity,
    uint64_t maxSize) {
  auto chunk = std::make_shared<HVXPeerAggregateMessage>();
  chunk->setHighPriority(peerMessage.highPriority());
  chunk->setTimeout(peerMessage.highPriority() ? peerMessage.timeout() : HVXPeerMessage::kNormalPriorityTimeout);
  chunk->setSourcePeerID(peerMessage.sourcePeerID());
  chunk->setMessageID(peerMessage.messageID());
  chunk->setFireAndForget(peerMessage.fireAndForget());
  chunk->setWantsResponse(peerMessage.wantsResponse());
  chunk->setTopic(peerMessage.topic());
  chunk->setAdditionalDictionary(peerMessage.additionalDictionary());
  chunk->setEncryptionType(peerMessage.encryptionType());
  chunk->setWantsMultipleResponses(peerMessage.wantsResponse());
  chunk->setMaxSize(static_cast<int64_t>(maxSize));
  chunk->setPriority(peerMessage.priority());
  chunk->setDeliveryStatusContext(peerMessage.deliveryStatusContext());
  chunk->setUserInfo(peerMessage.userInfo());
  chunk->setServiceData(peerMessage.serviceData());
  chunk->setClientInfo(peerMessage.clientInfo());
  chunk->setChunkNumber(1);
  chunk->setTargetService(std::move(service));
  chunk->setFromIdentity(std::move(fromIdentity));
  return chunk;
}

std::shared_ptr<HVXBaseMessage> HVXPeerAggregateMessage::copy() const {
  return std::make_shared<HVXPeerAggregateMessage>(*this);
}

// messageBody writes "dtl" even for a chunk without entries, as an empty list, so this key is
// present in each body it builds.
std::vector<std::string> HVXPeerAggregateMessage::requiredKeys() const {
  std::vector<std::string> keys = HVXMessage::requiredKeys();
  keys.push_back("dtl");
  return keys;
}

std::optional<hvx::ValueDictionary> HVXPeerAggregateMessage::messageBody() const {
  hvx::ValueDictionary body = HVXMessage::messageBody().value_or(hvx::ValueDictionary());
  hvx::delivery::addMessageUUID(body, messageID(), kLog);
  hvx::delivery::addAdditionalEntries(body, additionalDictionary());
  hvx::delivery::addSourcePeerID(body, sourcePeerID(), kLog);
  hvx::delivery::addExpiration(body, fireAndForget(), expirationDate());
  hvx::delivery::addEncryptionType(body, encryptionType());
  hvx::delivery::addPriority(body, priority());
  // The chunk number is left out when unset, and "flc" appears only on the final chunk; it is
  // never sent as 0.
  if (std::optional<int64_t> number = chunkNumber()) body.set("fcn", *number);
  if (isFinalMessage()) body.set("flc", int64_t{1});
  const Entries entries = individualPeerMessages();
  hvx::Value::Array list;
  list.reserve(entries.size());
  for (const Entry& entry : entries) list.emplace_back(entry->dictionaryRepresentation());
  body.set("dtl", hvx::Value(std::move(list)));
  return body;
}

// With a limit of 1000 and 900 used, an entry of 100 fits exactly and one of 101 does not. A chunk
// already over its limit refuses everything, and testing that first keeps the subtraction from
// going below zero.
bool HVXPeerAggregateMessage::hasSpaceForAggregatableMessage(const HVXPeerAggregatableMessage& entry) const {
  const uint64_t current = static_cast<uint64_t>(currentSize());
  const uint64_t limit = static_cast<uint64_t>(maxSize());
  // current + size <= limit, without the sum wrapping.
  return current <= limit && entry.sizeOfKeysWithValues() <= limit - current;
}

bool HVXPeerAggregateMessage::addAggregatableMessage(Entry entry) {
  // A null entry is ignored and still reported as added.
  if (!entry) return true;
  // Measured before the entry is moved into the list below, after which the pointer can no longer
  // be used.
  const uint64_t size = entry->sizeOfKeysWithValues();
  // In place: copying the sets for every entry would make filling a chunk quadratic.
  if (wantsMultipleResponses() && entry->targetToken()) {
    // Inserted as a copy made here: g++ 12 at -O3 takes the insert of the reference for an overread.
    pendingResponseTokens_.update([&entry](Tokens& pending) { pending.insert(hvx::Data(*entry->targetToken())); });
  }
  individualPeerMessages_.update([&entry](Entries& entries) { entries.push_back(std::move(entry)); });
  setCurrentSize(currentSize() + static_cast<int64_t>(size));
  return true;
}

bool HVXPeerAggregateMessage::removeAllAggregatableMessages() {
  setIndividualPeerMessages({});
  return true;
}

// Runs the blocks on every call; the check that they have not run yet is in
// noteResponseForTokenWithResponseAndError. The blocks receive null when no shared pointer owns
// the chunk.
void HVXPeerAggregateMessage::callAllAckBlocks() {
  const std::shared_ptr<HVXPeerAggregateMessage> self = weak_from_this().lock();
  for (const Entry& entry : individualPeerMessages()) {
    if (entry->ackBlock()) entry->ackBlock()(self);
  }
  setHasRecivedVPSDAck(true);
}

// Reaches only entries still listed: one already answered by token has left the list and does not
// hear a second result. The error is passed on as given, without processResponse.
void HVXPeerAggregateMessage::callAllIndividualCompletionBlocksWithResponseCodeAndError(
    int64_t responseCode, const std::optional<HVXError>& error) {
  for (const Entry& entry : individualPeerMessages()) {
    if (entry->completionBlock()) entry->completionBlock()(responseCode, error);
  }
}

// With the set empty, a later answer for a token stops at the erase check and completes nothing.
void HVXPeerAggregateMessage::clearAllPendingResponseTokens() { setPendingResponseTokens({}); }

void HVXPeerAggregateMessage::noteResponseForTokenWithResponseAndError(const std::optional<hvx::Data>& token,
                                                                       int64_t responseCode,
                                                                       const std::optional<HVXError>& error) {
  Tokens pending = pendingResponseTokens();
  QLLogDebug(kLog, "removing token %@ from %@", truncated(token), tokensDescription(pending));
  // An answer without a token speaks for the whole chunk, so all remaining entries get the same
  // code and error.
  if (!token) {
    callAllIndividualCompletionBlocksWithResponseCodeAndError(responseCode, error);
    clearAllPendingResponseTokens();
    return;
  }
  // A token's answer can arrive before the acknowledgement has been noted; running the ack blocks
  // first lets the entry hear its acknowledgement before its result.
  if (!hasRecivedVPSDAck()) callAllAckBlocks();
  // Read again because the ack blocks are callers' code and may have changed the set since the
  // copy taken for the log.
  pending = pendingResponseTokens();
  if (pending.erase(*token) == 0) return;  // a second answer for the token
  setPendingResponseTokens(std::move(pending));
  Entries entries = individualPeerMessages();
  auto found = std::find_if(entries.begin(), entries.end(),
                            [&token](const Entry& entry) { return entry->targetToken() == token; });
  if (found == entries.end()) {
    setIndividualPeerMessages(std::move(entries));
    return;
  }
  // Holds the entry after it is erased from the list, since its tokens and completion block are
  // still needed.
  const Entry answered = *found;
  entries.erase(found);
  // Stored before the completion runs, so a callback that looks at the chunk sees this entry
  // already gone.
  setIndividualPeerMessages(std::move(entries));
  const std::optional<HVXError> result = processResponse(*answered, error, responseCode);
  if (answered->completionBlock()) answered->completionBlock()(responseCode, result);
}

// Turns a result code into the error for one entry: none on success, even if a delivery error was
// passed in. A bad signature also forgets the destination's peer tokens, the one lasting effect
// here.
std::optional<HVXError> HVXPeerAggregateMessage::processResponse(const HVXPeerAggregatableMessage& entry,
                                                                 const std::optional<HVXError>& deliveryError,
                                                                 int64_t resultCode) const {
  const std::optional<std::string> toURI = entry.targetPeerID();
  const std::optional<std::string> fromURI = sourcePeerID();
  const std::optional<std::string> service = targetService();
  QLLogDebug(kLog, "Processing response %ld for message %@", resultCode, messageID().value_or("(null)"));
  if (isSuccess(resultCode)) return std::nullopt;
  if (resultCode == kRateLimited) {
    QLWarn(kLog, "Message was rate limited from the server, failing message (%@ -> %@)", truncated(fromURI),
           truncated(toURI));
  } else if (resultCode == kBadSignature) {
    QLLog(kLog, "Bad signature for message %@: blowing peer tokens", messageID().value_or("(null)"));
    QLLog(kLog, " targetPeerID: %@", truncated(toURI));
    QLLog(kLog, " sourcePeerID: %@", truncated(fromURI));
    QLLog(kLog, "  targetToken: %@", truncated(entry.targetToken()));
    QLLog(kLog, " sessionToken: %@", truncated(entry.targetSessionToken()));
    QLLog(kLog, "      service: %@", service.value_or("(null)"));
    std::shared_ptr<HVXPeerIDManager> peers = HVXPeerIDManager::sharedInstance();
    // Forgetting needs the lookup and all three names; lacking one, it is only logged, and the
    // entry fails all the same.
    if (peers && toURI && fromURI && service) {
      const hvx::Value identity = fromIdentity() ? hvx::Value(*fromIdentity()) : hvx::Value();
      // Fetched for the log line only, and before the tokens are forgotten, so that it can be
      // compared with the session token the entry was sent with.
      std::optional<hvx::Data> current;
      if (entry.targetToken()) {
        current = peers->sessionTokenForURIPushTokenFromURIServiceExpirationDateRefreshDateFromIdentityIncludeSelfDevice(
            *toURI, *entry.targetToken(), *fromURI, *service, nullptr, nullptr, identity, false);
      }
      QLLog(kLog, " current sessionToken: %@", truncated(current));
      peers->forgetPeerTokensForURIFromURIService(*toURI, *fromURI, *service);
    } else {
      QLWarn(kLog, "Cannot forget the peer tokens of %@: no peer lookup, destination, sender or service",
             truncated(toURI));
    }
  } else {
    QLWarn(kLog, "Unknown Error, Failing message");
  }
  // All failures end here. The delivery error, when there is one, is nested as a dictionary under
  // the underlying-error key; otherwise the info stays empty.
  hvx::ValueDictionary info;
  if (deliveryError) info.set(std::string(HVXUnderlyingErrorKey), deliveryError->dictionaryRepresentation());
  return HVXError(std::string(HVXSendErrorDomain), kFailedSendCode, std::move(info));
}

// Changes nothing. The tokens listed are those still pending, so destinations already answered do
// not appear.
void HVXPeerAggregateMessage::logFailureInfo() const {
  QLLog(kLog, "Msg with GUID: %@ & i:%@ is missing 255s", messageID().value_or("(null)"), uniqueIDString());
  QLLog(kLog, "%@", tokensDescription(pendingResponseTokens()));
  const std::optional<int64_t> number = chunkNumber();
  QLLog(kLog, "Chunk: %@", number ? std::to_string(*number) : std::string("(null)"));
  QLLog(kLog, "WasLast?: %@", isFinalMessage() ? "YES" : "NO");
}
