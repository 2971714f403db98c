// Handles, destinations and encoded tokens arrive from clients, servers and peers. Every helper
// that reads them must be total and keep its own promises on any input; a broken promise aborts.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/foundation/HVXRegistrationServiceType.h"
#include "platform/strings/AsciiCase.h"
#include "platform/strings/Base64Data.h"
#include "platform/strings/EmailAddresses.h"
#include "platform/strings/HexData.h"
#include "platform/strings/PhoneNumbers.h"
#include "platform/strings/TokenURIs.h"
#include "platform/strings/VZIDs.h"

namespace {

// Unlike assert, this check stays active when NDEBUG is defined.
void require(bool condition) {
  if (!condition) std::abort();
}

// Guessing a URI must be idempotent: a second pass over its own result changes nothing, and the
// type read from that URI matches the type guessed from the raw text.
void checkHandles(std::string_view text) {
  const std::string uri = hvx::_bestGuessURI(text);
  require(hvx::_bestGuessURI(uri) == uri);
  require(hvx::_VZIDType(uri) == hvx::_VZBestGuessVZIDType(text));
  // Runs one past the last type so that an unlisted value is tried too.
  for (int64_t type = kVZIDTypeUnknown; type <= kVZIDTypeToken + 1; ++type) {
    (void)hvx::_IDFromVZIDType(text, type);
    (void)hvx::_URIFromVZIDType(text, type);
  }
  (void)hvx::_stripVZIDPrefix(text);
  (void)QLStripLoginID(text);
  // Does not demand that text equal itself as an email, just that uppercasing one side leaves the
  // answer unchanged.
  require(QLAreEmailsLogicallyTheSame(text, text) == QLAreEmailsLogicallyTheSame(hvx::asciiUppercase(text), text));
}

void checkPhoneNumber(std::string_view text) {
  if (!QLStringIsPhoneNumber(text)) return;
  const std::string canonical = QLCanonicalizeFormattedString(text, kQLFormattedStringPhoneNumber);
  require(QLStringIsPhoneNumber(canonical));
  require(QLCanonicalizeFormattedString(canonical, kQLFormattedStringPhoneNumber) == canonical);
}

void checkTokenDestination(std::string_view text) {
  std::optional<std::vector<uint8_t>> token;
  const std::string uri = hvx::_stripPotentialTokenURIWithToken(text, &token);
  if (!token) {
    // Without a token the input must come back untouched.
    require(uri == text);
    return;
  }
  require(!token->empty());
  // A token with no URI left beside it has nothing to rebuild from, so the round trip is skipped.
  if (uri.empty()) return;
  const std::optional<std::string> rebuilt = HVXCopyIDForTokenWithURI(*token, uri);
  require(rebuilt.has_value());
  std::optional<std::vector<uint8_t>> again;
  // Compares the parsed parts, not the rebuilt string with `text`, so the input may spell the same
  // destination differently.
  require(hvx::_stripPotentialTokenURIWithToken(*rebuilt, &again) == uri);
  require(again == token);
}

void checkEncodings(std::string_view text) {
  if (const std::optional<std::vector<uint8_t>> bytes = PXDataFromHexString(text)) {
    // Hex input may be in either case while the encoder writes capitals: "0aff" gives bytes 0A FF,
    // then "0AFF".
    require(hvx::hexStringFromData(*bytes) == hvx::asciiUppercase(text));
  }
  if (const std::optional<std::vector<uint8_t>> bytes = hvx::_PXDataFromBase64String(text)) {
    // No case folding here, as case carries meaning in base64: "QQ==" gives byte 41 and must
    // encode to exactly "QQ==".
    require(PXStringFromBaseData(*bytes) == text);
  }
}

void checkServiceType(std::string_view text) {
  const std::optional<std::string> type = HVXRegistrationServiceTypeForString(text);
  if (!type) return;
  require(HVXRegistrationServiceTypeForString(*type) == type);
  require(StringForHVXRegistrationServiceType(*type) == type);
  require(HVXRegistrationServiceIdentifierFromServiceType(*type).has_value());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  checkHandles(text);
  checkPhoneNumber(text);
  checkTokenDestination(text);
  checkEncodings(text);
  checkServiceType(text);
  return 0;
}
