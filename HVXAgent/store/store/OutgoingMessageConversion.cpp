#include "HVXAgent/store/store/OutgoingMessageConversion.h"

#include <cmath>
#include <limits>

#include "platform/foundation/HVXMessageKeys.h"
#include "platform/messaging/QJCoding.h"

namespace hvx::store {

namespace {

// No dictionary gives no bytes, while an empty dictionary still goes to the encoder.
std::optional<HVXBytes> encodeDictionary(const std::optional<hvx::ValueDictionary>& dictionary) {
  if (!dictionary) return std::nullopt;
  return QJEncodeDictionary(*dictionary);
}

std::optional<HVXBytes> encodeStrings(const std::optional<std::vector<std::string>>& strings) {
  if (!strings) return std::nullopt;
  hvx::Value::Array array;
  array.reserve(strings->size());
  for (const std::string& string : *strings) array.emplace_back(string);
  return QJEncodeArray(array);
}

std::optional<hvx::ValueDictionary> decodeDictionary(const std::optional<HVXBytes>& bytes) {
  if (!bytes) return std::nullopt;
  return QJDecodeDictionary(*bytes);
}

// All or nothing: one element that is not a string discards the whole list, so a shortened list of
// destinations is never returned as if it were complete.
std::optional<std::vector<std::string>> decodeStrings(const std::optional<HVXBytes>& bytes) {
  if (!bytes) return std::nullopt;
  std::optional<hvx::Value::Array> array = QJDecodeArray(*bytes);
  if (!array) return std::nullopt;
  std::vector<std::string> strings;
  strings.reserve(array->size());
  for (const hvx::Value& element : *array) {
    std::optional<std::string> string = element.as<std::string>();
    if (!string) return std::nullopt;
    strings.push_back(std::move(*string));
  }
  return strings;
}

int64_t byteLength(const std::optional<HVXBytes>& bytes) { return bytes ? static_cast<int64_t>(bytes->size()) : 0; }

}  // namespace

std::optional<hvx::ValueDictionary> storedMessageDictionary(const HVXSendParameters& parameters) {
  std::optional<hvx::ValueDictionary> message = parameters.message();
  const std::optional<std::string> resourcePath = parameters.resourcePath();
  if (message || !resourcePath) return message;
  hvx::ValueDictionary resource;
  resource.set(std::string(HVXMessageResourceTransferURLKey), hvx::Value(*resourcePath));
  if (std::optional<hvx::ValueDictionary> metadata = parameters.resourceMetadata()) {
    resource.set(std::string(HVXMessageResourceTransferMetadataKey), hvx::Value(*metadata));
  }
  return resource;
}

EncodedOutgoingValues encodeOutgoingValues(const HVXSendParameters& parameters) {
  EncodedOutgoingValues encoded;
  encoded.message = encodeDictionary(storedMessageDictionary(parameters));
  encoded.protobuf = encodeDictionary(parameters.protobuf());
  const std::optional<std::vector<std::string>> destinations = parameters.destinations();
  encoded.destinations = encodeStrings(destinations);
  encoded.destinationsUnencodable = destinations && !encoded.destinations;
  encoded.deliveryStatusContext = encodeDictionary(parameters.deliveryStatusContext());
  encoded.cadenzIdentifiers = encodeStrings(parameters.cadenzIdentifiersOverride());
  return encoded;
}

int64_t storedSeconds(const std::optional<hvx::Date>& date) {
  // NaN and the infinities must go before the cast below, which is undefined for them.
  if (!date || !std::isfinite(date->secondsSince2001)) return 0;
  const double seconds = std::trunc(date->secondsSince2001);
  // Beyond the integer range counts as the range's end (no undefined conversion).
  if (seconds >= 9.2e18) return std::numeric_limits<int64_t>::max();
  if (seconds <= -9.2e18) return std::numeric_limits<int64_t>::min();
  // The limits of 9.2e18 lie just inside the int64_t range, which ends near 9.223e18, so whatever
  // reaches this cast fits. For example, 12.9 is stored as 12 and -0.5 as 0.
  return static_cast<int64_t>(seconds);
}

std::optional<hvx::Date> dateFromStoredSeconds(int64_t seconds) {
  // 0 is what storedSeconds writes for no date, so it must read back as none. Times before 2001
  // also read back as none: -5.0 is stored as -5 and is not restored.
  if (seconds < 1) return std::nullopt;
  return hvx::Date{static_cast<double>(seconds)};
}

// `encoded` must have been made from the same `p`, since the coded columns come from it and the
// rest straight from the parameters.
HVXOutgoingMessageRecordValues outgoingRowValues(const HVXSendParameters& p, const EncodedOutgoingValues& encoded,
                                                 const std::string& guid, bool isSent, int64_t date,
                                                 int64_t enqueuedDate) {
  HVXOutgoingMessageRecordValues row;
  row.guid = guid;
  row.alternateGUID = p.alternateCallbackID();
  row.accountGUID = p.accountUUID();
  row.fromIdentifier = p.fromID();
  row.messageData = encoded.message;
  row.data = p.data();
  row.protobufData = encoded.protobuf;
  row.destinations = encoded.destinations;
  row.dataToEncrypt = p.dataToEncrypt();
  row.encryptPayload = p.encryptPayload();
  row.compressPayload = p.compressPayload();
  row.useTopLevelDict = p.useDictAsTopLevel();
  row.wantsResponse = p.wantsResponse();
  row.expirationDate = storedSeconds(p.expirationDate());
  // A missing command is stored as 0, so the row cannot tell it from a command of 0; messageType
  // below works the same way.
  row.command = p.command().value_or(0);
  row.wantsDeliveryStatus = p.wantsDeliveryStatus();
  row.deliveryStatusContext = encoded.deliveryStatusContext;
  row.messageUUID = p.messageUUID();
  row.priority = p.priority();
  row.date = date;
  row.isSent = isSent;
  row.identifier = p.identifier();
  row.forcedLocal = p.localDelivery();
  row.peerResponseIdentifier = p.peerResponseIdentifier();
  row.expectsPeerResponse = p.expectsPeerResponse();
  row.wantsAppAck = p.wantsAppAck();
  row.nonWaking = p.nonWaking();
  row.fireAndForget = p.fireAndForget();
  // Counts the coded blobs, not the values they came from: a 300-byte message, no data and a
  // 40-byte protobuf give 340. dataToEncrypt is not part of the sum.
  row.storedSize = byteLength(encoded.message) + byteLength(row.data) + byteLength(encoded.protobuf);
  row.cadenzIdentifiers = encoded.cadenzIdentifiers;
  row.bypassCadenz = p.bypassCadenz();
  row.queueOneIdentifier = p.queueOneIdentifier();
  row.enforceRemoteTimeout = p.enforceRemoteTimeouts();
  row.mainAccountGUID = p.mainAccountUUID();
  row.pendingDelete = false;
  row.localDestinationDeviceUUID = p.localDestinationDeviceUUID();
  row.enqueuedDate = enqueuedDate;
  row.messageType = p.messageType().value_or(0);
  row.skipSelf = p.alwaysSkipSelf();
  return row;
}

// The row's isSent, date and pendingDelete are not carried into the message; code that needs them
// must read the row.
HVXDOutgoingMessage::Ref outgoingMessageFromRow(const HVXOutgoingMessageRecordValues& row, bool includePayloads) {
  HVXDOutgoingMessage::Properties p;
  // Without payloads these four properties keep their defaults and two decodes are saved;
  // storedSize below still reports the size held in the row.
  if (includePayloads) {
    p.message = decodeDictionary(row.messageData);
    p.data = row.data;
    p.protobuf = decodeDictionary(row.protobufData);
    p.dataToEncrypt = row.dataToEncrypt;
  }
  p.fromID = row.fromIdentifier;
  p.destinations = decodeStrings(row.destinations);
  p.accountGUID = row.accountGUID;
  p.useDictAsTopLevel = row.useTopLevelDict;
  p.encryptPayload = row.encryptPayload;
  p.compressPayload = row.compressPayload;
  p.wantsResponse = row.wantsResponse;
  p.expirationDate = dateFromStoredSeconds(row.expirationDate);
  p.enforceRemoteTimeouts = row.enforceRemoteTimeout;
  p.command = row.command;
  p.wantsDeliveryStatus = row.wantsDeliveryStatus;
  p.deliveryStatusContext = decodeDictionary(row.deliveryStatusContext);
  p.messageUUID = row.messageUUID;
  p.priority = row.priority;
  p.guid = row.guid;
  p.alternateGUID = row.alternateGUID;
  p.identifier = row.identifier;
  p.forcedLocal = row.forcedLocal;
  p.peerResponseIdentifier = row.peerResponseIdentifier;
  p.expectsPeerResponse = row.expectsPeerResponse;
  p.wantsAppAck = row.wantsAppAck;
  p.fireAndForget = row.fireAndForget;
  p.nonWaking = row.nonWaking;
  // A negative size becomes 0 here, because casting -1 directly would give 18446744073709551615.
  p.storedSize = static_cast<uint64_t>(row.storedSize < 0 ? 0 : row.storedSize);
  p.cadenzIdentifiersOverride = decodeStrings(row.cadenzIdentifiers);
  p.bypassCadenz = row.bypassCadenz;
  p.mainAccountGuid = row.mainAccountGUID;
  p.localDestinationDeviceUUID = row.localDestinationDeviceUUID;
  p.enqueuedDate = dateFromStoredSeconds(row.enqueuedDate);
  p.messageType = row.messageType;
  p.alwaysSkipSelf = row.skipSelf;
  p.queueOneIdentifier = row.queueOneIdentifier;
  return HVXDOutgoingMessage::create(std::move(p));
}

}  // namespace hvx::store
