#include "platform/delivery/CurlMessageDelivery.h"

#include <algorithm>
#include <iterator>

#include "platform/delivery/CurlTransfers.h"
#include "platform/delivery/MessageCompletion.h"
#include "platform/delivery/MessageSigning.h"
#include "platform/delivery/PXMessageDeliveryError.h"
#include "platform/delivery/RequestURL.h"
#include "platform/delivery/TransferOutcome.h"
#include "platform/device/QLMobileNetworkManager.h"
#include "platform/gzip/Gzip.h"
#include "platform/log/QLLog.h"
#include "platform/messages/MessageRedaction.h"
#include "platform/messages/PXHVXMessage.h"
#include "platform/plist/BinaryPlistWriter.h"
#include "platform/runtime/Clock.h"
#include "platform/runtime/Timer.h"

namespace hvx::delivery {
namespace {

constexpr std::string_view kLogCategory = "PXMessageDelivery";

// Headers the delivery itself sets; a message's own value under these names is dropped.
constexpr std::string_view kReservedHeaders[] = {
    "accept-encoding", "content-encoding", "content-length", "content-type", "expect", "host",
    "transfer-encoding", "user-agent", "connection"};

hvx::LogHandle logHandle(bool toRegistration) {
  return toRegistration ? OSLogHandleForRegistrationCategory(kLogCategory) : OSLogHandleForHVXCategory(kLogCategory);
}

// With no network manager, airplane mode counts as off.
bool airplaneModeFromDevice() {
  std::shared_ptr<QLMobileNetworkManager> network = QLMobileNetworkManager::sharedInstance();
  return network && network->isAirplaneModeEnabled();
}

// A header name of token characters, and a value with no line break or NUL: what a message
// gives cannot split the request.
bool isSafeHeader(const std::string& name, const std::string& value) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    // This is narrower than HTTP's own token rule: X-Foo_1 passes, while a space, a colon or even
    // an exclamation mark is refused.
    const bool token = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                       c == '_' || c == '.';
    if (!token) return false;
  }
  // The explicit length 3 keeps the NUL in the set; a view made from the bare literal would end
  // before it.
  return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string::npos;
}

bool isReservedHeader(const std::string& name) {
  return std::find(std::begin(kReservedHeaders), std::end(kReservedHeaders), name) != std::end(kReservedHeaders);
}

}  // namespace

std::shared_ptr<CurlMessageDelivery> CurlMessageDelivery::create() { return create(Options{}); }

std::shared_ptr<CurlMessageDelivery> CurlMessageDelivery::create(Options options) {
  return std::make_shared<CurlMessageDelivery>(std::move(options));
}

platform::Queue CurlMessageDelivery::deliveryQueue() {
  // The function-local static gives the process one queue, shared by the deliveries whose options
  // name none.
  static const platform::Queue queue =
      platform::Queue::serial("com.vexlo.halvix.http-delivery", platform::QualityOfService::UserInitiated, "HVXHTTPDelivery");
  return queue;
}

CurlMessageDelivery::CurlMessageDelivery(Options options) : options_(std::move(options)) {
  // Unset options get their defaults before the transfers are created, because those need the
  // final queue.
  if (!options_.urlForBagKey) options_.urlForBagKey = requestURLForBagKey;
  if (!options_.isAirplaneModeEnabled) options_.isAirplaneModeEnabled = airplaneModeFromDevice;
  if (!options_.queue) options_.queue = deliveryQueue();
  transfers_ = CurlTransfers::create(options_.queue);
  // Construction goes on without transfers_; sendAttempt then fails each message with an error of
  // its own.
  if (!transfers_) QLWarn(logHandle(false), "HTTP delivery: libcurl refused a multi handle; every message will fail");
}

CurlMessageDelivery::~CurlMessageDelivery() {
  // This must come before transfers_ is moved away, since it posts the cancels through that
  // pointer. Each cancel holds its own reference, and on a serial queue they run before the
  // release posted below.
  failOutstanding();
  // The transfers end on their own queue, where they run.
  if (transfers_) options_.queue.async([transfers = std::move(transfers_)] {});
}

void CurlMessageDelivery::sendMessage(std::shared_ptr<HVXBaseMessage> message) {
  if (!message) {
    QLWarn("Asked to send no message");
    return;
  }
  // True means the message has been dealt with already, so it does not join the queue.
  if (completeIfMissingRequiredKeys(message)) return;
  Outstanding entry;
  // This id names the message through all its resends, while each attempt gets a separate
  // transferID.
  entry.id = nextID_++;
  entry.message = std::move(message);
  outstanding_.push_back(std::move(entry));
  pump();
}

void CurlMessageDelivery::invalidate() {
  if (!outstanding_.empty()) {
    QLLog(logHandle(logToRegistration()), "Invalidating the delivery with %d messages outstanding",
          static_cast<int64_t>(outstanding_.size()));
  }
  failOutstanding();
}

void CurlMessageDelivery::failOutstanding() {
  std::deque<Outstanding> doomed;
  // The list is emptied before anything is reported, so late transfer results and timers find no
  // entry and do nothing.
  doomed.swap(outstanding_);
  for (Outstanding& entry : doomed) {
    if (entry.retryTimer) entry.retryTimer->invalidate();
    // A transferID of 0 means that no transfer is running: the message is still waiting its turn
    // or sits between two attempts.
    if (entry.transferID != 0 && transfers_) {
      options_.queue.async([transfers = transfers_, transferID = entry.transferID] { transfers->cancel(transferID); });
    }
    postCompletion(std::move(entry.message), hvx::messageDeliveryError(PXMessageDeliveryErrorInvalidated),
                   kPXMessageDeliveryNoResultCode, std::nullopt);
  }
}

// Gives the oldest started message. One that waits for its retry timer counts, because started
// stays set between attempts.
std::shared_ptr<HVXBaseMessage> CurlMessageDelivery::currentMessage() const {
  for (const Outstanding& entry : outstanding_) {
    if (entry.started) return entry.message;
  }
  return nullptr;
}

std::vector<std::shared_ptr<HVXBaseMessage>> CurlMessageDelivery::queuedMessages() const {
  std::vector<std::shared_ptr<HVXBaseMessage>> messages;
  for (const Outstanding& entry : outstanding_) messages.push_back(entry.message);
  return messages;
}

size_t CurlMessageDelivery::socketsOpenedForTesting() const { return transfers_ ? transfers_->socketsOpened() : 0; }

// The pointer holds only until an entry is erased, so queued callbacks carry the id and look the
// entry up again.
CurlMessageDelivery::Outstanding* CurlMessageDelivery::find(uint64_t id) {
  for (Outstanding& entry : outstanding_) {
    if (entry.id == id) return &entry;
  }
  return nullptr;
}

// Fills the free slots, oldest message first. With a limit of 2 and one message started, the loop
// starts one more, counts 2 and stops. A message waiting for a retry keeps its slot, so later ones
// do not take its place.
void CurlMessageDelivery::pump() {
  if (pumping_) return;  // a completion inside the loop below: the loop goes on
  pumping_ = true;
  for (;;) {
    const auto inFlight = std::count_if(outstanding_.begin(), outstanding_.end(),
                                        [](const Outstanding& entry) { return entry.started; });
    if (inFlight >= maxConcurrentMessages()) break;
    auto next = std::find_if(outstanding_.begin(), outstanding_.end(),
                             [](const Outstanding& entry) { return !entry.started; });
    if (next == outstanding_.end()) break;
    next->started = true;
    if (std::optional<HVXError> error = prepare(*next)) {
      // This erases the entry and leaves next dangling, so the loop must search afresh.
      complete(next->id, std::move(error), std::nullopt);
      continue;
    }
    sendAttempt(*next);
  }
  pumping_ = false;
}

// Builds what stays the same over resends: URL, body, headers, signers and time-out. The nonce and
// signature are left to sendAttempt. Returns nullopt on success; on an error entry.request is not
// set and the message must not be sent.
std::optional<HVXError> CurlMessageDelivery::prepare(Outstanding& entry) const {
  const HVXBaseMessage& message = *entry.message;
  // Null for a message that is not a PXHVXMessage; it then gets no extra query string.
  const auto* signedMessage = dynamic_cast<const PXHVXMessage*>(&message);
  PreparedRequest request;
  const std::optional<std::string> bagKey = message.bagKey();
  if (!bagKey || bagKey->empty()) {
    return hvx::messageDeliveryErrorWithReason(PXMessageDeliveryErrorNoURL, "the message names no bag key");
  }
  request.bagKey = *bagKey;
  const std::optional<std::string> base = options_.urlForBagKey(*bagKey);
  if (!base) {
    return hvx::messageDeliveryErrorWithReason(PXMessageDeliveryErrorNoURL, "no server bag has a URL for " + *bagKey);
  }
  if (signedMessage) {
    if (std::optional<HVXQueryStringParameters> parameters = signedMessage->additionalQueryStringParameters()) {
      request.queryString = queryStringFromParameters(*parameters);
    }
  }
  request.url = urlWithQueryString(*base, request.queryString);
  // The check is made on the URL as it will be sent, query string included.
  switch (classifyRequestURL(request.url)) {
    case RequestURLSecurity::https:
      break;
    case RequestURLSecurity::loopbackHTTP:
      request.loopbackOnly = true;
      break;
    case RequestURLSecurity::refused:
      QLWarn(logHandle(logToRegistration()), "Refusing to send %@ to %@: only https, or http to loopback",
             message.description(), *base);
      return hvx::messageDeliveryErrorWithReason(PXMessageDeliveryErrorInsecureURL,
                                                 "only https: URLs, or http: to a loopback address, are sent");
  }

  // A message without a body goes out as an encoded empty dictionary, not as an empty HTTP body.
  const hvx::ValueDictionary body = message.messageBody().value_or(hvx::ValueDictionary());
  hvx::PlistEncodeResult encoded = hvx::BinaryPlistWriter::encode(hvx::Value(body));
  if (!encoded) {
    return hvx::messageDeliveryErrorWithReason(PXMessageDeliveryErrorUnsendableRequest,
                                               "the body does not encode: " + encoded.error);
  }
  request.body = std::move(*encoded.bytes);
  // The bare Expect: line stops libcurl from adding Expect: 100-continue and waiting for the
  // server before it sends a larger body.
  request.fixedHeaderLines = {"Content-Type: application/x-vexlo-plist", "Accept-Encoding: gzip", "Expect:"};
  // Compression happens here, before signing, so the signature covers the bytes that travel. The
  // Content-Encoding line is added only once compression has worked, which keeps header and body
  // in step.
  if (message.wantsCompressedBody()) {
    std::optional<hvx::Data> compressed = hvx::gzip::compress(request.body);
    if (!compressed) {
      return hvx::messageDeliveryErrorWithReason(PXMessageDeliveryErrorUnsendableRequest, "the body does not compress");
    }
    request.body = std::move(*compressed);
    request.fixedHeaderLines.push_back("Content-Encoding: gzip");
  }

  // Set first, so a message's own header of this name replaces it. The signature headers are added
  // last, in sendAttempt, and win over both.
  if (protocolVersion()) request.headers["x-protocol-version"] = std::to_string(*protocolVersion());
  if (std::optional<HVXHTTPHeaders> headers = message.additionalMessageHeaders()) {
    for (const auto& [name, value] : *headers) {
      if (!isSafeHeader(name, value) || isReservedHeader(name)) {
        QLWarn(logHandle(logToRegistration()), "Leaving header %@ out of %@", name, message.description());
        continue;
      }
      request.headers[name] = value;
    }
  }
  request.signers = requestSignersOfMessage(message);
  // Zero or a negative value selects the default, so 0 becomes kDefaultTimeout while 5 stays 5.
  request.timeout = message.timeout() > 0 ? message.timeout() : HVXBaseMessage::kDefaultTimeout;

  QLLog(logHandle(logToRegistration()), "Sending %@ to %@", message.description(), request.url);
  if (logToRegistration()) {
    QLLog(logHandle(true), "Request headers %@ body %@", hvx::messages::redactedHeadersDescription(request.headers),
          message.payloadCanBeLogged() ? hvx::messages::redactedDescription(hvx::Value(body)) : std::string("(not logged)"));
  }
  entry.request = std::move(request);
  return std::nullopt;
}

// Raising the attempt number makes outcomes of earlier attempts stale, because attemptEnded
// compares it. It also runs for resends, so it relies on prepare having filled entry.request.
void CurlMessageDelivery::sendAttempt(Outstanding& entry) {
  ++entry.attempt;
  entry.transferID = nextTransferID_++;
  if (!transfers_) {
    // The entry is erased by this call and must not be touched afterwards.
    complete(entry.id,
             hvx::messageDeliveryErrorWithReason(PXMessageDeliveryErrorUnsendableRequest, "libcurl is not available"),
             std::nullopt);
    return;
  }
  // A weak reference lets the delivery go away while a transfer runs. The id and attempt are
  // captured as values because the entry may be gone by the time the outcome arrives.
  std::weak_ptr<CurlMessageDelivery> weak = weak_from_this();
  auto reportToMain = [weak, id = entry.id, attempt = entry.attempt](AttemptOutcome outcome) {
    platform::Queue::main().async([weak, id, attempt, outcome = std::move(outcome)]() mutable {
      if (std::shared_ptr<CurlMessageDelivery> self = weak.lock()) self->attemptEnded(id, attempt, std::move(outcome));
    });
  };
  // The request is copied because the entry keeps its own for resends, while this lambda moves the
  // parts out of its copy. userAgent() is called before the hop, so the delivery object is not
  // touched on the other queue.
  options_.queue.async([transfers = transfers_, request = *entry.request, transferID = entry.transferID,
                        userAgent = userAgent(), reportToMain]() mutable {
    TransferRequest transfer;
    transfer.url = std::move(request.url);
    transfer.userAgent = std::move(userAgent);
    transfer.timeoutSeconds = request.timeout;
    transfer.loopbackOnly = request.loopbackOnly;
    transfer.headerLines = std::move(request.fixedHeaderLines);
    if (request.signers) {
      // A fresh nonce for every attempt: a resend is a new request to the server.
      std::optional<hvx::Data> nonce = makeRequestNonce(platform::Clock::now());
      RequestSigningResult signature;
      if (nonce) {
        signature = signRequest(*request.signers, {request.bagKey, request.queryString, request.body}, *nonce);
      } else {
        signature.error = "no random bytes for the nonce";
      }
      // An unsigned request is not sent: the attempt ends here and reports through the same path
      // as a finished transfer.
      if (!signature.ok()) {
        AttemptOutcome outcome;
        outcome.error = hvx::messageDeliveryErrorWithReason(PXMessageDeliveryErrorUnsendableRequest, signature.error);
        reportToMain(std::move(outcome));
        return;
      }
      for (auto& [name, value] : signature.headers) request.headers[name] = std::move(value);
    }
    // The header lines are written after signing, so that they include the signature's headers.
    for (const auto& [name, value] : request.headers) transfer.headerLines.push_back(name + ": " + value);
    transfer.body = std::move(request.body);
    transfers->start(transferID, std::move(transfer),
                     [reportToMain](TransferResult result) mutable { reportToMain(outcomeOfTransfer(result)); });
  });
}

bool CurlMessageDelivery::wantsManagedRetry(const HVXBaseMessage& message, const Outstanding& entry) const {
  if (!message.wantsManagedRetries()) return false;
  if (entry.managedRetries >= std::size(kManagedRetryDelays)) return false;
  return retryInAirplaneMode() || !options_.isAirplaneModeEnabled();
}

void CurlMessageDelivery::attemptEnded(uint64_t id, uint64_t attempt, AttemptOutcome outcome) {
  Outstanding* entry = find(id);
  if (!entry || entry->attempt != attempt) return;  // invalidated, or an older attempt
  // The transfer is over, so an invalidation during a retry wait has nothing to cancel.
  entry->transferID = 0;
  const HVXBaseMessage& message = *entry->message;
  const hvx::LogHandle handle = logHandle(logToRegistration());
  // Time-out retries come first, go out without delay and have their own counter. With
  // maxTimeoutRetries() at 2 the message is sent three times; the third time-out falls through to
  // the managed retries below, if the outcome is transient.
  if (outcome.timedOut && message.wantsExtraTimeoutRetry() && entry->timeoutRetries < message.maxTimeoutRetries()) {
    ++entry->timeoutRetries;
    QLLog(handle, "Message %@ timed out, sending it again (time-out retry %d of %d)", message.description(),
          entry->timeoutRetries, message.maxTimeoutRetries());
    sendAttempt(*entry);
    return;
  }
  if (outcome.transient && wantsManagedRetry(message, *entry)) {
    // The first failure takes the delay at index 0 and leaves the counter at 1. wantsManagedRetry
    // has just shown that the index is in range.
    const double delay = kManagedRetryDelays[entry->managedRetries++];
    QLLog(handle, "Message %@ failed (%@), trying again in %g s", message.description(),
          outcome.error ? outcome.error->description() : std::string(), delay);
    std::weak_ptr<CurlMessageDelivery> weak = weak_from_this();
    // The attempt number does not change during the wait, so retryNow can use it to recognise its
    // own entry.
    entry->retryTimer = platform::Timer::start(platform::Queue::main(), delay, 0, [weak, id, attempt] {
      if (std::shared_ptr<CurlMessageDelivery> self = weak.lock()) self->retryNow(id, attempt);
    });
    return;
  }
  complete(id, std::move(outcome.error), std::move(outcome.response));
}

void CurlMessageDelivery::retryNow(uint64_t id, uint64_t attempt) {
  Outstanding* entry = find(id);
  if (!entry || entry->attempt != attempt) return;
  // The timer has fired; dropping it leaves the entry without one while the new transfer runs.
  entry->retryTimer.reset();
  sendAttempt(*entry);
}

// Ends a message: removes its entry, posts the result and lets pump use the freed slot. An id that
// is no longer listed does nothing, so a message is not reported twice.
void CurlMessageDelivery::complete(uint64_t id, std::optional<HVXError> error,
                                   std::optional<hvx::ValueDictionary> response) {
  auto found = std::find_if(outstanding_.begin(), outstanding_.end(),
                            [id](const Outstanding& entry) { return entry.id == id; });
  if (found == outstanding_.end()) return;
  // The message is moved out first because the erase below destroys the entry, and logging and the
  // completion still need it.
  std::shared_ptr<HVXBaseMessage> message = std::move(found->message);
  if (found->retryTimer) found->retryTimer->invalidate();
  outstanding_.erase(found);
  const hvx::LogHandle handle = logHandle(logToRegistration());
  int64_t resultCode = kPXMessageDeliveryNoResultCode;
  if (response) {
    resultCode = resultCodeOfResponse(*response);
    QLLog(handle, "Message %@ answered with result code %d", message->description(), resultCode);
  } else {
    // A completion without a response thus carries an error in every case.
    if (!error) error = hvx::messageDeliveryErrorWithReason(PXMessageDeliveryErrorBadResponse, "no answer");
    QLLog(handle, "Message %@ failed: %@", message->description(), error->description());
  }
  postCompletion(std::move(message), std::move(error), resultCode, std::move(response));
  // When complete was called from inside pump, this returns at once and the outer loop carries on.
  pump();
}

}  // namespace hvx::delivery
