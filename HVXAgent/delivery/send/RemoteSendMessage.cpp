#include "HVXAgent/delivery/send/RemoteSendMessage.h"

#include <string>

#include "HVXAgent/delivery/send/SendPayloadShaping.h"
#include "platform/foundation/HVXMessageKeys.h"
#include "platform/guid/StringGUID.h"
#include "platform/log/QLLog.h"
#include "platform/log/StructuredLog.h"
#include "platform/messaging/QJCoding.h"
#include "platform/messaging/UUIDData.h"

namespace hvx::delivery {
namespace {

constexpr hvx::LogHandle kSendLog = OSLogHandleForHVXCategory("AccountSend");
// A message expiring sooner than this is not worth an acknowledgement round.
constexpr double kFireAndForgetWindow = 5.0;

uint32_t length32(const hvx::Data& bytes) { return static_cast<uint32_t>(bytes.size()); }

// The gzip output when strictly shorter, else the bytes themselves.
hvx::Data compressedWhenShorter(const hvx::Data& bytes, const char* what) {
  GzipDecision gzip = gzipWhenStrictlyShorter(bytes);
  if (!gzip.use) return bytes;
  hvx::logDebug(kSendLog, what, length32(bytes), length32(*gzip.output));
  return std::move(*gzip.output);
}

}  // namespace

bool hasReliabilityRules(std::optional<int64_t> command) {
  return command && (*command == 227 || *command == 242 || *command == 243 || *command == 250);
}

bool applyReliabilityRules(HVXSendParameters& parameters, double now) {
  if (!hasReliabilityRules(parameters.command())) return false;
  if (parameters.priority() == 300 && !parameters.wantsResponse() && !parameters.fireAndForget()) {
    hvx::logDebug(kSendLog, "Urgent priority messages should require a response for reliability");
    parameters.setWantsResponse(true);
  }
  if (std::optional<hvx::Date> expiry = parameters.expirationDate();
      expiry && expiry->secondsSince2001 - now < kFireAndForgetWindow) {
    parameters.setFireAndForget(true);
  }
  if (parameters.wantsResponse() && parameters.fireAndForget()) {
    hvx::logDefault(kSendLog, "Messages that want a response should not be fireAndForget");
    parameters.setFireAndForget(false);
  }
  if (!parameters.wantsResponse()) {
    hvx::logDefault(kSendLog, "Disabling HVX-level ack for this message");
    return true;
  }
  return false;
}

RemoteMessageDictionary buildRemoteMessageDictionary(HVXSendParameters& parameters, const std::optional<hvx::Data>& data,
                                                     const std::optional<HVXProtobuf>& protobuf, double now) {
  RemoteMessageDictionary result;
  hvx::ValueDictionary message;
  if (std::optional<int64_t> command = parameters.command()) {
    message.set(std::string(HVXCommandKey), hvx::Value(*command));
  } else {
    QLWarn("Warning, missing %@ to add to %s", std::string(HVXCommandKey), "hvxMessage");
  }
  if (applyReliabilityRules(parameters, now)) message.set("ack", hvx::Value(int64_t{0}));
  if (!parameters.messageUUID()) parameters.setMessageUUID(HVXGetUUIDData(StringGUID()));

  if (parameters.wantsDeliveryStatus()) {
    message.set(std::string(HVXWantsDeliveryStatusKey), hvx::Value(true));
    if (std::optional<hvx::ValueDictionary> context = parameters.deliveryStatusContext()) {
      message.set(std::string(HVXDeliveryStatusContextKey), hvx::Value(*context));
    }
  }
  if (parameters.expectsPeerResponse()) message.set(std::string(HVXExpectsPeerResponseKey), hvx::Value(true));
  if (std::optional<std::string> identifier = parameters.peerResponseIdentifier()) {
    if (std::optional<hvx::Data> bytes = HVXGetUUIDData(*identifier)) {
      message.set(std::string(HVXPeerResponseIdentifierKey), hvx::Value(*bytes));
    }
  }
  if (parameters.wantsAppAck()) message.set(std::string(HVXWantsAppAckKey), hvx::Value(true));

  if (parameters.useDictAsTopLevel()) {
    if (std::optional<hvx::ValueDictionary> top = parameters.message()) {
      for (const auto& [key, value] : *top) message.set(key, value);
    }
  } else if (std::optional<hvx::Value::Array> bulked = parameters.bulkedPayload()) {
    // A bulked list is never sealed per token; asked to be, the send is refused rather than
    // sent in the clear.
    if (parameters.encryptPayload() || parameters.dataToEncrypt()) {
      QLWarn("Cannot use encryption with bulked payloads!");
      result.refusedCode = 3;
      return result;
    }
    if (std::optional<hvx::ValueDictionary> last = parameters.message(); last && !last->empty()) {
      bulked->push_back(hvx::Value(*last));
    }
    std::optional<hvx::Data> encoded = QJEncodeArray(*bulked);
    hvx::Data bytes = encoded.value_or(hvx::Data());
    if (parameters.compressPayload()) bytes = compressedWhenShorter(bytes, "Compressed HVX bulked payload data from:%u  to:%u");
    message.set(std::string(HVXBulkedPayloadKey), hvx::Value(std::move(bytes)));
    message.set(std::string(HVXIsBulkedPayloadKey), hvx::Value(true));
  } else {
    std::optional<hvx::Data> payload = data;
    if (parameters.protobuf() && protobuf) {
      HVXProtobuf plain = *protobuf;
      if (parameters.compressed()) {
        hvx::logDefault(kSendLog, "Local protobuf data is compresed, use uncompressed protobuf data for remote delivery");
        if (plain.uncompressedData()) plain.setData(plain.uncompressedData());
        plain.setUncompressedData(std::nullopt);
      }
      std::optional<hvx::Data> encoded = QJEncodeDictionary(plain.dictionaryRepresentation());
      payload = compressedWhenShorter(encoded.value_or(hvx::Data()), "Compressed protobuf serialized data from: %u  to: %u");
    }
    if (parameters.encryptPayload()) {
      if (parameters.dataToEncrypt()) QLWarn("Using incompatible combination of wantsEncryptedPayload and dataToEncrypt!");
      hvx::logDebug(kSendLog, "Setting HVX payload to be encrypted.");
      parameters.setDataToEncrypt(payload);
    } else {
      hvx::logDefault(kSendLog, "Setting HVX payload with size: %u", payload ? length32(*payload) : 0u);
      if (payload) message.set(std::string(HVXPayloadKey), hvx::Value(*payload));
    }
  }
  result.dictionary = std::move(message);
  return result;
}

}  // namespace hvx::delivery
