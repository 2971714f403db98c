// Arbitrary bytes as the blob columns of a stored row: the outgoing row's message_data,
// protobuf_data, destinations, delivery_status_context and cadenz_identifiers, and an incoming
// row's message_data. The input is cut into six blobs, each led by a length byte. Converting the
// outgoing row never faults; a blob that does not decode gives its property no value, and one
// that does gives the decoded value; the incoming bytes give a dictionary or nothing (the store
// then deletes the row).
#include <cstdlib>
#include <optional>
#include <vector>

#include "HVXAgent/store/store/OutgoingMessageConversion.h"
#include "platform/messaging/QJCoding.h"

namespace {

std::optional<HVXBytes> take(const uint8_t*& data, size_t& size) {
  if (size == 0) return std::nullopt;
  const size_t length = std::min<size_t>(data[0], size - 1);
  HVXBytes blob(data + 1, data + 1 + length);
  data += 1 + length;
  size -= 1 + length;
  if (blob.empty()) return std::nullopt;
  return blob;
}

std::optional<std::vector<std::string>> strings(const std::optional<HVXBytes>& bytes) {
  if (!bytes) return std::nullopt;
  std::optional<hvx::Value::Array> array = QJDecodeArray(*bytes);
  if (!array) return std::nullopt;
  std::vector<std::string> out;
  for (const hvx::Value& element : *array) {
    std::optional<std::string> string = element.as<std::string>();
    if (!string) return std::nullopt;
    out.push_back(*string);
  }
  return out;
}

std::optional<hvx::ValueDictionary> dictionary(const std::optional<HVXBytes>& bytes) {
  return bytes ? QJDecodeDictionary(*bytes) : std::nullopt;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  HVXOutgoingMessageRecordValues row;
  row.messageData = take(data, size);
  row.protobufData = take(data, size);
  row.destinations = take(data, size);
  row.deliveryStatusContext = take(data, size);
  row.cadenzIdentifiers = take(data, size);
  const std::optional<HVXBytes> incoming = take(data, size);
  row.guid = "g";
  row.expirationDate = size ? static_cast<int64_t>(data[0]) - 100 : 0;

  for (bool payloads : {true, false}) {
    HVXDOutgoingMessage::Ref message = hvx::store::outgoingMessageFromRow(row, payloads);
    if (!message) std::abort();
    if (message->message() != (payloads ? dictionary(row.messageData) : std::nullopt)) std::abort();
    if (message->protobuf() != (payloads ? dictionary(row.protobufData) : std::nullopt)) std::abort();
    if (message->destinations() != strings(row.destinations)) std::abort();
    if (message->deliveryStatusContext() != dictionary(row.deliveryStatusContext)) std::abort();
    if (message->cadenzIdentifiersOverride() != strings(row.cadenzIdentifiers)) std::abort();
    if (message->expirationDate().has_value() != (row.expirationDate >= 1)) std::abort();
    message->copySendParameters();
  }
  if (incoming) {
    std::optional<hvx::ValueDictionary> decoded = QJDecodeDictionary(*incoming);
    if (decoded && !QJEncodeDictionary(*decoded)) std::abort();
  }
  return 0;
}
