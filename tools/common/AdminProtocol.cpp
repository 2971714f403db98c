#include "tools/common/AdminProtocol.h"

#include <openssl/crypto.h>

#include "platform/plist/XmlPlistReader.h"
#include "platform/plist/XmlPlistWriter.h"

namespace hvx::tools {

std::string AdminProtocol::encode(const hvx::ValueDictionary& body) {
  hvx::PlistEncodeResult encoded = hvx::XmlPlistWriter::encode(hvx::Value(body));
  // A dictionary that cannot be encoded is replaced by one holding just the reason, passed through
  // this same function.
  if (!encoded) return encode({{"error", "the answer cannot be written: " + encoded.error}});
  return std::string(encoded.bytes->begin(), encoded.bytes->end());
}

std::optional<hvx::ValueDictionary> AdminProtocol::decode(const std::string& body, std::string* error) {
  // Lets requests without a body, such as a plain GET, reach their handlers.
  if (body.empty()) return hvx::ValueDictionary();
  hvx::PlistDecodeResult decoded = hvx::XmlPlistReader::decode(std::string_view(body));
  if (!decoded || !decoded.value->dictionaryValue()) {
    *error = decoded ? "the body is not a dictionary" : "the body is not a property list: " + decoded.error;
    return std::nullopt;
  }
  return *decoded.value->dictionaryValue();
}

bool AdminProtocol::authorized(const std::string& authorizationHeader, const std::string& token) {
  const std::string expected = "Bearer " + token;
  // The lengths must match first, because CRYPTO_memcmp reads expected.size() bytes from both
  // sides.
  return authorizationHeader.size() == expected.size() &&
         CRYPTO_memcmp(authorizationHeader.data(), expected.data(), expected.size()) == 0;
}

bool AdminProtocol::readInteger(const hvx::ValueDictionary& body, const char* key, int64_t low, int64_t high,
                                const char* what, int64_t& out, std::string* error) {
  const hvx::Value* value = body.find(key);
  if (!value) return true;
  std::optional<int64_t> number = value->int64Value();
  if (!number || *number < low || *number > high) {
    *error = std::string("\"") + key + "\" must be " + what + " from " + std::to_string(low) + " to " +
             std::to_string(high);
    return false;
  }
  out = *number;
  return true;
}

}  // namespace hvx::tools
