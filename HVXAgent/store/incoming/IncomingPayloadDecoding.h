#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/value/Value.h"
#include "platform/value/ValueDictionary.h"

namespace hvx::store {

// The key the peer error report adds to the decryption result.
inline constexpr std::string_view kIncomingMessageShouldShowPeerErrorsKey = "HVXIncomingMessageShouldShowPeerErrors";

// What one decrypted server message holds for its clients.
struct DecodedIncomingPayloads {
  std::optional<int64_t> effectiveCommand;  // the original command of an overflow attachment, else "c"
  std::optional<hvx::ValueDictionary> dictionaryPayload;
  std::optional<hvx::Data> dataPayload;
  std::optional<hvx::ValueDictionary> protobufPayload;
  std::optional<hvx::Value::Array> bulkedPayloads;  // none, or the entries of a bulked payload
  bool decodeFailed = false;                        // some payload could not be read (logged)
};

// A decrypted payload as a dictionary: a dictionary as it stands; data (decompressed when it is
// gzip) decoded as a dictionary, the undecompressed bytes decoded instead when that gives no
// entries; none for anything else.
std::optional<hvx::ValueDictionary> payloadFromDecryptedData(const hvx::Value* decrypted);

// Decodes the payloads of a server message: `message` the push dictionary, `topLevel` what
// decryption completed with. Never throws; payloads that do not decode stay absent. Pure; any
// thread (the logging aside).
DecodedIncomingPayloads decodeIncomingPayloads(const hvx::ValueDictionary& message,
                                               const hvx::ValueDictionary& topLevel);

}  // namespace hvx::store
