/*
 * Turns the result of decryption, together with the push dictionary, into the payload forms a
 * client event can carry. decodeIncomingPayloads first settles which command counts and whether
 * the decrypted value is a single payload or a bulked one. A switch on that command then decodes
 * the single payload as data, a protocol-buffer dictionary or a plain dictionary, and a non-empty
 * bulk is decoded last, whatever the command was. Nothing is kept between calls, and a failure
 * only sets decodeFailed, so whatever did decode stays in the result.
 */
#include "HVXAgent/store/incoming/IncomingPayloadDecoding.h"

#include <span>

#include "HVXAgent/store/api/IncomingMessageDecryption.h"
#include "HVXAgent/store/incoming/IncomingLog.h"
#include "platform/foundation/HVXMessageKeys.h"
#include "platform/messaging/OptionalDecompression.h"
#include "platform/messaging/QJCoding.h"

namespace hvx::store {

namespace {

std::span<const uint8_t> bytesOf(const hvx::Data& data) { return {data.data(), data.size()}; }

std::optional<int64_t> numberAt(const hvx::ValueDictionary& dictionary, std::string_view key) {
  const hvx::Value* value = dictionary.find(key);
  return value ? value->int64Value() : std::nullopt;
}

// Returns a pointer instead of a copy, so the dictionary has to outlive its use.
const hvx::Data* dataAt(const hvx::ValueDictionary& dictionary, std::string_view key) {
  const hvx::Value* value = dictionary.find(key);
  return value ? value->dataValue() : nullptr;
}

// Accepts a flag sent as a boolean or as a number: a boolean decides by itself, otherwise a
// non-zero integer is true. A missing key or another type is false.
bool truthAt(const hvx::ValueDictionary& dictionary, std::string_view key) {
  const hvx::Value* value = dictionary.find(key);
  if (!value) return false;
  if (std::optional<bool> flag = value->boolValue()) return *flag;
  return value->int64Value().value_or(0) != 0;
}

// The bulked entries: the decompressed bytes as an array, the raw bytes when that is empty.
std::optional<hvx::Value::Array> bulkedEntries(const hvx::Data& raw, bool& failed) {
  std::optional<hvx::Data> inflated = _PXOptionallyDecompressData(bytesOf(raw));
  // Failed decompression ends the attempt without trying the raw bytes, unlike
  // payloadFromDecryptedData, which still tries them.
  if (!inflated) {
    failed = true;
    return std::nullopt;
  }
  std::optional<hvx::Value::Array> entries = QJDecodeArray(bytesOf(*inflated));
  // An empty array also triggers the second attempt and is replaced by its result. If the first
  // attempt gives no entries and the raw bytes do not decode, the outcome is a failure, not an
  // empty list.
  if (!entries || entries->empty()) entries = QJDecodeArray(bytesOf(raw));
  if (!entries) failed = true;
  return entries;
}

}  // namespace

std::optional<hvx::ValueDictionary> payloadFromDecryptedData(const hvx::Value* decrypted) {
  if (!decrypted) return std::nullopt;
  if (const hvx::ValueDictionary* dictionary = decrypted->dictionaryValue()) return *dictionary;
  const hvx::Data* data = decrypted->dataValue();
  if (!data) return std::nullopt;
  std::optional<hvx::ValueDictionary> payload;
  if (std::optional<hvx::Data> inflated = _PXOptionallyDecompressData(bytesOf(*data))) {
    payload = QJDecodeDictionary(bytesOf(*inflated));
  }
  // Reached after failed decompression as well as after a failed or empty decode. The second
  // result replaces the first even when it is none.
  if (!payload || payload->empty()) payload = QJDecodeDictionary(bytesOf(*data));
  return payload;
}

DecodedIncomingPayloads decodeIncomingPayloads(const hvx::ValueDictionary& message,
                                               const hvx::ValueDictionary& topLevel) {
  DecodedIncomingPayloads decoded;
  decoded.effectiveCommand = numberAt(message, HVXCommandKey);
  logIncomingDebug("Finished decrypting message topLevelPayload: %@", keysOf(topLevel));

  const hvx::Value* decrypted = topLevel.find(kIncomingMessageDecryptedDataKey);
  const hvx::Data* messageBulk = dataAt(message, HVXBulkedPayloadKey);
  // A copy, because the overflow branch below may replace the bulk with the attachment's bytes.
  std::optional<hvx::Data> rawBulk = messageBulk ? std::optional<hvx::Data>(*messageBulk) : std::nullopt;
  const bool isBulked = truthAt(message, HVXIsBulkedPayloadKey);
  const std::optional<int64_t> originalCommand = numberAt(message, HVXOriginalCommandKey);

  // An overflow attachment carries what the message itself could not: its own payload or a
  // bulked one, sent under the command it would have had.
  const hvx::Value* single = decrypted;
  if (originalCommand) {
    logIncoming("Overflow attachment (with original command %@) -- checking for original payload? %@",
                *originalCommand, decrypted ? "YES" : "NO");
    if (decrypted) {
      // Either sign of a bulk means that the decrypted attachment is the bulk itself. It replaces
      // the message's own bytes, and clearing the single payload keeps it from being decoded
      // twice. A decrypted value that is not data leaves neither.
      if (rawBulk || isBulked) {
        const hvx::Data* bytes = decrypted->dataValue();
        rawBulk = bytes ? std::optional<hvx::Data>(*bytes) : std::nullopt;
        single = nullptr;
      }
      logIncoming("Pulled out original payload %@ or bulked payload %@ from attachment message, using original command.",
                  single ? "YES" : "NO", single ? "NO" : "YES");
      // Done only when something was decrypted. With command 104 and original command 243, a
      // decrypted value is decoded as 243; without one the command stays 104 and the default case
      // finds nothing to decode.
      decoded.effectiveCommand = originalCommand;
    }
  }

  // An absent command becomes 0 for the switch alone and takes the default case; the result still
  // reports none.
  const int64_t command = decoded.effectiveCommand.value_or(0);
  const hvx::Data* singleData = single ? single->dataValue() : nullptr;
  switch (command) {
    case 242:
      if (singleData) {
        decoded.dataPayload = _PXOptionallyDecompressData(bytesOf(*singleData));
        if (!decoded.dataPayload) decoded.decodeFailed = true;
      }
      break;
    case 250:
      // Command 250 reads the push dictionary itself, so it yields data even when decryption
      // returned nothing.
      if (const hvx::Data* top = dataAt(message, HVXPayloadKey)) {
        decoded.dataPayload = _PXOptionallyDecompressData(bytesOf(*top));
        if (!decoded.dataPayload) decoded.decodeFailed = true;
      }
      break;
    case 243:
      if (singleData) {
        if (std::optional<hvx::Data> inflated = _PXOptionallyDecompressData(bytesOf(*singleData))) {
          decoded.protobufPayload = QJDecodeDictionary(bytesOf(*inflated));
        }
        if (!decoded.protobufPayload) decoded.decodeFailed = true;
      }
      break;
    default:
      decoded.dictionaryPayload = payloadFromDecryptedData(single);
      // Having no single payload is not a failure; only a value that is present and gives no
      // dictionary is.
      if (single && !decoded.dictionaryPayload) decoded.decodeFailed = true;
      break;
  }

  // Runs after every case, so one message can yield both a single payload and bulked entries.
  // bulkedEntries only ever sets the failure flag, so an earlier failure is kept.
  if (rawBulk && !rawBulk->empty()) {
    logIncoming("Found rawBulkedData");
    decoded.bulkedPayloads = bulkedEntries(*rawBulk, decoded.decodeFailed);
  }
  if (decoded.decodeFailed) logIncoming("Hit exception %@ trying to deserialize payloads", "undecodable payload");
  logIncomingDebug("For command %@ we have unpacked dictionaryPayload? %@ protobufPayload? %@ dataPayload? %@ bulkedPayloads? %@",
              command, decoded.dictionaryPayload ? "YES" : "NO", decoded.protobufPayload ? "YES" : "NO",
              decoded.dataPayload ? "YES" : "NO", decoded.bulkedPayloads ? "YES" : "NO");
  return decoded;
}

}  // namespace hvx::store
