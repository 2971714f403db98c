// A request through the web tunnel: wrapping it (body, URL, topic, signature headers), and what
// each answer of the tunnel does with it.
#include <algorithm>

#include "HVXAgent/delivery/dualmode/DualModeInternal.h"
#include "HVXAgent/delivery/dualmode/HVXWebTunnelRequestMessage.h"
#include "HVXAgent/delivery/dualmode/PXMessageDelivery_DualMode.h"
#include "platform/delivery/RequestURL.h"
#include "platform/gzip/Gzip.h"
#include "platform/plist/PlistDictionaryDecoder.h"
#include "platform/plist/XmlPlistWriter.h"
#include "platform/runtime/Queue.h"

namespace hvx::delivery {
namespace {

// The bounds of an answer carried as bytes, as the HTTP delivery's.
constexpr size_t kMaxInnerAnswerBytes = size_t{16} << 20;

// Compares the two magic bytes that open a gzip stream; the size test comes first so that an
// answer of zero or one byte is never indexed.
bool isGzip(const hvx::Data& bytes) { return bytes.size() >= 2 && bytes[0] == 0x1f && bytes[1] == 0x8b; }

// These four codes pause the tunnel for later requests too; 5203 to 5206 send just the failed
// request over HTTP.
bool isBackOffCode(int64_t code) { return code == 5200 || code == 5201 || code == 5202 || code == 5207; }

}  // namespace

std::string PXMessageDelivery_DualMode::webTunnelQueryString(const std::optional<HVXQueryStringParameters>& parameters) {
  if (!parameters) return {};
  HVXQueryStringParameters kept;
  // A pair is dropped when both halves are empty: ("a","1"), ("",""), ("b","") keeps the first and
  // the last, in their order.
  std::copy_if(parameters->begin(), parameters->end(), std::back_inserter(kept),
               [](const auto& pair) { return !pair.first.empty() || !pair.second.empty(); });
  return queryStringFromParameters(kept);
}

std::optional<hvx::ValueDictionary> PXMessageDelivery_DualMode::innerResponseOfTunnel(
    const HVXWebTunnelRequestMessage& tunnel) {
  // A missing HTTP status also stops here, because an empty optional compares unequal to 200. Each
  // "none" from this method makes tunnelCompleted repeat the request over HTTP.
  if (tunnel.responseCode() != 200) return std::nullopt;
  if (tunnel.responseBodyDictionary()) return tunnel.responseBodyDictionary();
  if (!tunnel.responseBodyData()) return std::nullopt;
  hvx::Data bytes = *tunnel.responseBodyData();
  if (isGzip(bytes)) {
    // The limit, 16 << 20 or 16,777,216 bytes, is given to the inflater as well as to the decoder,
    // since a small gzip body can expand to many times its size.
    hvx::gzip::InflateResult inflated = hvx::gzip::decompress(bytes, kMaxInnerAnswerBytes);
    if (inflated.status != hvx::gzip::InflateStatus::ok) return std::nullopt;
    bytes = std::move(inflated.bytes);
  }
  hvx::PlistDictionaryResult decoded = hvx::decodePlistDictionary(bytes, kMaxInnerAnswerBytes);
  return decoded.dictionary;
}

// Each failure up to the signing step returns before the request enters inTunnel_, so it goes
// straight to HTTP and leaves no entry behind for an answer or a time-out to find.
void PXMessageDelivery_DualMode::handleTranslationAndDeliveryOnVPS(const std::shared_ptr<PXHVXMessage>& message) {
  std::shared_ptr<HVXWebTunnelRequestMessage> tunnel = HVXWebTunnelRequestMessage::initWithMessage(message.get());
  tunnel->setTimeout(webTunnelWaitTime());

  const hvx::ValueDictionary body = message->messageBodyUsingCache().value_or(hvx::ValueDictionary());
  hvx::PlistEncodeResult xml = hvx::XmlPlistWriter::encode(hvx::Value(body));
  std::optional<hvx::Data> compressed = xml ? hvx::gzip::compress(*xml.bytes) : std::nullopt;
  if (!compressed) {
    QLWarn(kWebTunnelLog, "The body of %@ has no XML form, Falling back to HTTP", message->description());
    return sendOverHTTP(message);
  }
  // Copied, not moved: the signature below is computed over these same compressed bytes, not over
  // the XML.
  tunnel->setMessageRequestBodyData(*compressed);

  const std::optional<std::string> base = requestURLForBagKey(message->bagKey().value_or(""));
  if (!base) {
    QLWarn(kWebTunnelLog, "No URL for %@ in the server bag, Falling back to HTTP", message->description());
    return sendOverHTTP(message);
  }
  // One string serves both the URL and the signature, so the signed query and the sent one cannot
  // differ.
  const std::string queryString = webTunnelQueryString(message->additionalQueryStringParameters());
  tunnel->setMessageURL(urlWithQueryString(*base, queryString));
  tunnel->setTopic(message->underlyingService());

  hvx::ValueDictionary headers;
  // The span views the compressed bytes without owning them, so they must stay unchanged until the
  // signing call returns. It is empty when the request wants no body signature.
  const std::span<const uint8_t> signedBody =
      message->wantsBodySignature() ? std::span<const uint8_t>(*compressed) : std::span<const uint8_t>();
  if (!PXMessageDelivery::_signMessageUseDataSignaturesBodyQueryStringIntoDictionary(*message, false, signedBody,
                                                                                     queryString, headers)) {
    QLWarn(kWebTunnelLog, "Cannot sign %@ for the web tunnel, Falling back to HTTP", message->description());
    return sendOverHTTP(message);
  }
  if (std::optional<HVXHTTPHeaders> own = message->additionalMessageHeaders()) {
    for (const auto& [name, value] : *own) headers.set(name, hvx::Value(value));
  }
  tunnel->setMessageHeaders(std::move(headers));

  std::weak_ptr<PXMessageDelivery_DualMode> weak = weak_from_this();
  // The block holds the delivery weakly, so a pending tunnel request does not keep it alive, but
  // holds the original request strongly. Once the delivery is gone the answer is ignored; its
  // destructor has completed the request by then.
  tunnel->setCompletionBlock([weak, message](const std::shared_ptr<HVXBaseMessage>& sent, const std::optional<HVXError>& error,
                                             int64_t resultCode, const std::optional<hvx::ValueDictionary>&) {
    std::shared_ptr<PXMessageDelivery_DualMode> self = weak.lock();
    auto wrapped = std::dynamic_pointer_cast<HVXWebTunnelRequestMessage>(sent);
    if (self && wrapped) self->tunnelCompleted(message, wrapped, error, resultCode);
  });
  // Entered before the send, because tunnelCompleted treats a request that is not in the map as
  // already dealt with. The map's shared pointer also keeps the object alive, so its address stays
  // a unique key.
  inTunnel_[message.get()] = message;
  passSettings();
  vpsDelivery_->sendMessage(tunnel);
}

void PXMessageDelivery_DualMode::tunnelCompleted(const std::shared_ptr<PXHVXMessage>& message,
                                                 const std::shared_ptr<HVXWebTunnelRequestMessage>& tunnel,
                                                 const std::optional<HVXError>& error, int64_t resultCode) {
  platform::assertMainQueue();
  QLLog(kWebTunnelLog, "Web Tunnel Response got %ld", resultCode);
  // Placed ahead of the early return, so that even a dropped answer moves the queue on by one
  // step.
  scheduleDequeue();
  auto found = inTunnel_.find(message.get());
  if (found == inTunnel_.end()) {
    // It went over HTTP already (the queue's time-out), or the delivery was invalidated: that
    // road completes it.
    QLLog(kWebTunnelLog, "%@ no longer waits for the web tunnel; dropping its answer", message->description());
    return;
  }
  // Taking the entry out first makes this answer the one that decides: a queue time-out arriving
  // later finds nothing and cannot send the request a second time.
  inTunnel_.erase(found);
  dualModeQueue_->stopTimingMessage(message);

  // Success here means that the tunnel itself worked; the HTTP status of the carried request is
  // checked in innerResponseOfTunnel.
  if (resultCode == 0 && !error) {
    std::optional<hvx::ValueDictionary> answer = innerResponseOfTunnel(*tunnel);
    if (!answer) {
      QLLog(kWebTunnelLog, "Web Tunnel answer carried no property-list answer (HTTP status %@), Falling back to HTTP",
            tunnel->responseCode() ? std::to_string(*tunnel->responseCode()) : std::string("none"));
      return sendOverHTTP(message);
    }
    QLLog(kWebTunnelLog, "Web Tunnel Query was sucessfully, passing along the completion information");
    // The request reads its answer before the completion runs, so the caller's block finds the
    // response fields filled.
    message->handleResponseDictionary(*answer);
    message->setDeliveryMechanism(1);
    // The server's own result travels in the answer, as over HTTP; 0 when it gives none.
    const hvx::Value* status = answer->find("status");
    // An answer with "status" 5 gives code 5; a "status" with no integer value counts as 0, like a
    // missing one.
    const int64_t code = status && status->int64Value() ? *status->int64Value() : 0;
    if (const HVXMessageCompletion completion = message->completionBlock()) completion(message, error, code, answer);
    return;
  }
  // With 5200 the back-off starts and this request goes over HTTP; with 5203 only the second
  // happens. The request goes to HTTP directly, without passing the decision again.
  if (resultCode >= 5200 && resultCode <= 5207) {
    if (isBackOffCode(resultCode)) _enterBackOffMode();
    return sendOverHTTP(message);
  }
  // Reached by codes outside 5200 to 5207, and by code 0 when it comes with an error.
  QLLog(kWebTunnelLog, "Unknown Error, Falling back to HTTP");
  sendOverHTTP(message);
}

}  // namespace hvx::delivery
