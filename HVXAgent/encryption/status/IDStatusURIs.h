#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace hvx::encryption {

// A URI as the ID-status cache keys it: its scheme prefix removed, its type guessed from the
// bare text, a doubled prefix removed too, and the URI rebuilt with the prefix of that type
// ("tel:tel:+15550001" -> "tel:+15550001", "Someone@Example.com" -> "mailto:someone@example.com").
struct NormalisedIDStatusURI {
  std::string uri;
  int64_t type;  // kVZIDType...: 0 phone number, 1 e-mail, 2 device, others (token, unknown) too
};
NormalisedIDStatusURI normaliseIDStatusURI(std::string_view uri);

// Why a normalised URI cannot be looked up, as the log says it; empty when it is valid: a bare
// text of 5 characters or fewer, an empty URI, an e-mail without both "@" and ".", a type other
// than phone, e-mail and device, a phone number whose first "+" is not its fifth character
// (right after "tel:").
std::string invalidIDStatusURIReason(const NormalisedIDStatusURI& normalised);
inline bool isValidIDStatusURI(const NormalisedIDStatusURI& normalised) {
  return invalidIDStatusURIReason(normalised).empty();
}

}  // namespace hvx::encryption
