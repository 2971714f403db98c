// Feeds a push dictionary (a binary property list) through what the receive path reads of it
// before and after decryption: the storage flags and the delivery facts, the expiry, the message
// GUID, and the payload decoding with a decryption that hands back "P" as it stands (so bulked,
// attachment and compressed payloads of any shape reach the decoders). Nothing may crash, and
// an entry count never exceeds what the codec could have built.
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <span>

#include "HVXAgent/store/api/IncomingMessageDecryption.h"
#include "HVXAgent/store/incoming/IncomingPayloadDecoding.h"
#include "HVXAgent/store/incoming/IncomingRemoteMessages.h"
#include "fuzz/support/PrepareProcess.h"
#include "platform/foundation/HVXMessageKeys.h"
#include "platform/messaging/QJCoding.h"
#include "platform/messaging/UUIDData.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = [] {
    hvx::fuzz::prepareProcess();
    return true;
  }();
  (void)quiet;
  const std::optional<hvx::ValueDictionary> message = QJDecodeDictionary(std::span<const uint8_t>(data, size));
  if (!message) return 0;
  hvx::ValueDictionary facts;
  if (const hvx::Value* h = message->find("H")) facts.set("VPSFromStorage", *h);
  (void)hvx::store::storageFlagsOf(*message, facts);
  (void)hvx::store::messageContextForDeliveryFacts(*message);
  if (const hvx::Value* expiry = message->find(HVXExpirationDateKey)) {
    (void)hvx::store::incomingMessageHasExpired(expiry->doubleValue(), 1.8e9);
  }
  if (const hvx::Value* uuid = message->find(HVXUUIDKey)) (void)QJUUIDPushObjectToString(*uuid);

  hvx::ValueDictionary topLevel;
  if (const hvx::Value* payload = message->find("P")) {
    topLevel.set(std::string(hvx::store::kIncomingMessageDecryptedDataKey), *payload);
  }
  const hvx::store::DecodedIncomingPayloads decoded = hvx::store::decodeIncomingPayloads(*message, topLevel);
  if (decoded.bulkedPayloads && decoded.bulkedPayloads->size() > (size_t{16} << 20)) std::abort();
  return 0;
}
