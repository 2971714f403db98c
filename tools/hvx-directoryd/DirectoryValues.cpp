/*
 * Reads typed values out of dictionaries, hashes text and bytes, draws random bytes and tests the
 * shape of phone numbers. The functions keep no state. A failed digest or random draw comes back
 * as an empty result, so callers must check for emptiness before using one as a key or token.
 */
#include "tools/hvx-directoryd/DirectoryValues.h"

#include "platform/crypto/Digest.h"
#include "platform/crypto/SecureRandom.h"

namespace hvx::directoryd {

const hvx::ValueDictionary* dictionaryAt(const hvx::ValueDictionary& dictionary, std::string_view key) {
  const hvx::Value* found = dictionary.find(key);
  return found ? found->dictionaryValue() : nullptr;
}

hvx::ValueDictionary* mutableDictionaryAt(hvx::ValueDictionary& dictionary, std::string_view key) {
  hvx::Value* found = dictionary.find(key);
  return found ? found->mutableDictionary() : nullptr;
}

std::optional<std::vector<std::string>> stringsAt(const hvx::ValueDictionary& dictionary, std::string_view key) {
  const hvx::Value* found = dictionary.find(key);
  if (!found || !found->arrayValue()) return std::nullopt;
  std::vector<std::string> out;
  // An empty array gives an empty vector, not none, and skipped entries make the result shorter
  // than the array.
  for (const hvx::Value& item : *found->arrayValue()) {
    if (const std::string* text = item.stringValue()) out.push_back(*text);
  }
  return out;
}

std::string lowercased(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    // Only ASCII letters change, so the result doesn't depend on the locale.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string sha256Hex(std::string_view text) {
  auto digest = hvx::crypto::sha256({reinterpret_cast<const uint8_t*>(text.data()), text.size()});
  return digest ? hvx::crypto::hexString(*digest) : std::string();
}

std::string sha256Hex(const hvx::Data& bytes) {
  auto digest = hvx::crypto::sha256(bytes);
  return digest ? hvx::crypto::hexString(*digest) : std::string();
}

std::string randomHex(size_t count, hvx::crypto::HexCase letterCase) {
  auto bytes = hvx::crypto::secureRandomBytes(count);
  // Two digits per byte: a count of 16 gives 32 characters.
  return bytes ? hvx::crypto::hexString(*bytes, letterCase) : std::string();
}

hvx::Data randomBytes(size_t count) {
  auto bytes = hvx::crypto::secureRandomBytes(count);
  return bytes ? *bytes : hvx::Data();
}

bool isPlausiblePhoneNumber(std::string_view number) {
  // The plus is dropped before the length is measured: "+1234" passes with four digits, "+123"
  // fails.
  if (!number.empty() && number.front() == '+') number.remove_prefix(1);
  if (number.size() < 4 || number.size() > 20) return false;
  return number.find_first_not_of("0123456789") == std::string_view::npos;
}

}  // namespace hvx::directoryd
