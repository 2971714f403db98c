/*
 * Builds the push that carries an HTTP request through the push server, and stores the server's
 * answer. The sender fills the URL, headers and body through setters first; the body and header
 * methods then lay those fields over what PXHVXMessage supplies. When the answer arrives,
 * handleResponseDictionary splits it into fields that the sender reads in its completion. Body
 * bytes are kept as received, so inflating and decoding them is the reader's task.
 */
#include "HVXAgent/delivery/dualmode/HVXWebTunnelRequestMessage.h"

#include "platform/device/PXDeviceSupport.h"
#include "platform/foundation/HVXProtocolVersion.h"
#include "platform/guid/StringGUID.h"
#include "platform/log/QLLog.h"
#include "platform/messages/MessageEntries.h"
#include "platform/messages/ResponseReader.h"
#include "platform/messaging/UUIDData.h"
#include "platform/push/PushWebTunnel.h"

using platform::PushWebTunnel;

namespace {

constexpr hvx::LogHandle kWebTunnelLog = OSLogHandleForHVXCategory("WebTunnel");
constexpr const char* kPlistContentType = "application/x-vexlo-plist";

}  // namespace

// The wrapped message is not read, so the caller must set everything that describes the request.
// Each new object gets its own GUID.
HVXWebTunnelRequestMessage::HVXWebTunnelRequestMessage(const HVXBaseMessage*) : messageRequestUUID_(StringGUID()) {
  setWantsResponse(true);
}

std::shared_ptr<HVXBaseMessage> HVXWebTunnelRequestMessage::copy() const {
  // The copy constructor carries over the request UUID and any answer already stored, so a copy
  // that must count as a separate request needs a new UUID.
  auto copied = std::make_shared<HVXWebTunnelRequestMessage>(*this);
  copied->maximumResponseSize_.reset();
  return copied;
}

int64_t HVXWebTunnelRequestMessage::command() const { return PushWebTunnel::kCommand; }
int64_t HVXWebTunnelRequestMessage::responseCommand() const { return PushWebTunnel::kResponseCommand; }

std::optional<hvx::ValueDictionary> HVXWebTunnelRequestMessage::additionalMessageHeadersForOutgoingPush() const {
  hvx::ValueDictionary headers = hvx::messages::startingFrom(PXHVXMessage::additionalMessageHeadersForOutgoingPush());
  // Set after the base's headers, so that the wrapped request's value is the one that stands when
  // a name occurs in both.
  if (messageHeaders_) {
    for (const auto& [name, value] : *messageHeaders_) headers.set(name, value);
  }
  return headers;
}

std::optional<hvx::ValueDictionary> HVXWebTunnelRequestMessage::messageBody() const {
  using hvx::messages::addEntry;
  using hvx::messages::kBodyContext;
  hvx::ValueDictionary body = hvx::messages::startingFrom(PXHVXMessage::messageBody());
  // A fresh GUID always parses; a UUID set by hand that does not is left out, not sent garbled.
  addEntry(body, PushWebTunnel::kRequestUUIDKey, hvx::messages::valueOf(HVXGetUUIDData(messageRequestUUID_)),
           kBodyContext);
  addEntry(body, PushWebTunnel::kVersionKey, hvx::Value(HVXWebTunnelServiceVersionNumber()), kBodyContext);
  // Without a shared device object the user agent entry is left out and the rest of the body is
  // still built.
  if (std::shared_ptr<PXDeviceSupport> device = PXDeviceSupport::sharedInstance()) {
    body.set(PushWebTunnel::kUserAgentKey, device->deviceInformationString());
  }
  body.set(PushWebTunnel::kContentTypeKey, kPlistContentType);
  addEntry(body, PushWebTunnel::kURLKey, hvx::messages::valueOf(messageURL_), kBodyContext,
           hvx::messages::WhenMissing::Silent);
  addEntry(body, PushWebTunnel::kBodyKey, hvx::messages::valueOf(messageRequestBodyData_), kBodyContext,
           hvx::messages::WhenMissing::Silent);
  return body;
}

void HVXWebTunnelRequestMessage::handleResponseDictionary(const hvx::ValueDictionary& response) {
  hvx::messages::ResponseReader reader(response, className());
  // The two numbers are separate results: responseCode_ is the HTTP status of the carried request,
  // which must be 200 for its body to be used, while responseStatus_ is the tunnel's own.
  responseCode_ = reader.number(PushWebTunnel::kHTTPStatusKey);
  responseStatus_ = reader.number(PushWebTunnel::kStatusKey);
  if (const hvx::Value* body = response.find(PushWebTunnel::kResponseBodyKey)) {
    if (const hvx::Data* bytes = body->dataValue()) {
      responseBodyData_ = *bytes;
    } else if (const hvx::ValueDictionary* entries = body->dictionaryValue()) {
      responseBodyDictionary_ = *entries;
    }
  }
}

void HVXWebTunnelRequestMessage::handleResponseHeaders(const hvx::ValueDictionary& headers) {
  QLLog(kWebTunnelLog, "Web Tunnel Message Completed With Respone Headers %@", hvx::Value(headers));
}
