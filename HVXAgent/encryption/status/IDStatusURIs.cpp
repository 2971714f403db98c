/*
 * Rebuilds a URI in one normal form with its guessed type, then says why such a URI cannot be
 * looked up. The check trusts the type and prefix that normalisation set, so a raw URI has to be
 * normalised first.
 */
#include "HVXAgent/encryption/status/IDStatusURIs.h"

#include "platform/log/TruncatedLoggingString.h"
#include "platform/strings/VZIDs.h"

namespace hvx::encryption {

namespace {

constexpr size_t kMinimumBareLength = 6;  // "5 characters or fewer" is too short
// Counted from zero: in "tel:+15550001" the colon is at 3 and the plus at 4.
constexpr size_t kPhonePlusIndex = 4;     // "tel:" then "+"

}  // namespace

NormalisedIDStatusURI normaliseIDStatusURI(std::string_view uri) {
  const std::string bare = hvx::_stripVZIDPrefix(uri);
  const int64_t type = hvx::_VZBestGuessVZIDType(bare);
  // The second strip removes a doubled prefix: "tel:tel:+15550001" is bare as "tel:+15550001",
  // then "+15550001", and gets a single prefix back.
  return {hvx::_URIFromVZIDType(hvx::_stripVZIDPrefix(bare), type), type};
}

std::string invalidIDStatusURIReason(const NormalisedIDStatusURI& normalised) {
  const std::string& uri = normalised.uri;
  auto shown = [&uri] { return QLTruncatedLoggingStringForString(uri); };
  // An empty URI skips this test so that it is reported as empty, not as too short. "tel:+1234"
  // leaves 5 characters and fails; "tel:+12345" leaves 6 and goes on.
  if (!uri.empty() && hvx::_stripVZIDPrefix(uri).size() < kMinimumBareLength) {
    return "  => Invalid URI, below our minimum length: " + shown();
  }
  if (uri.empty()) return "  => Invalid URI, empty: " + shown();
  switch (normalised.type) {
    case kVZIDTypeEmail:
      if (uri.find('@') != std::string::npos && uri.find('.') != std::string::npos) return {};
      return "  => Invalid URI, email, with no '@' and '.' characters: " + shown();
    case kVZIDTypeDevice:
      return {};
    case kVZIDTypePhoneNumber:
      // This finds the first plus, so a missing one and one in another place both fail.
      if (uri.find('+') == kPhonePlusIndex) return {};
      return "  => Invalid URI, phone number, with no '+' character: " + shown();
    default:
      return "  => Invalid URI type: " + std::to_string(normalised.type) + "  URI: " + shown();
  }
}

}  // namespace hvx::encryption
