#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// IDs and URIs of handles. An ID is the plain handle ("+15550109999", "someone@example.com", a
// device unique ID); its URI is the same handle behind the prefix of its ID type ("tel:",
// "mailto:", "device:"). Token destinations ("token:", see TokenURIs.h) are their own ID and
// URI. Prefixes are recognised in any ASCII letter case and written in lower case.
// docs/formats.md, "String and ID helpers", states every rule. All functions are pure and total
// (any input, any length) and may run on any thread.

// ID types.
inline constexpr int64_t kVZIDTypeUnknown = -1;      // the empty text
inline constexpr int64_t kVZIDTypePhoneNumber = 0;   // "tel:"
inline constexpr int64_t kVZIDTypeEmail = 1;         // "mailto:"
inline constexpr int64_t kVZIDTypeDevice = 2;        // "device:"
inline constexpr int64_t kVZIDTypeToken = 3;         // "token:"

// The login a client or an old account file gives, without surrounding ASCII white space and
// without an ID-type prefix ("tel:", "mailto:", "device:"); letter case is kept.
std::string QLStripLoginID(std::string_view login);

// "device:" followed by the unique ID; none for an empty unique ID.
std::optional<std::string> HVXCopyIDForDeviceUniqueID(std::string_view deviceUniqueID);

// True when the two handles name the same ID: each side's type (hvx::_VZIDType: its prefix, else
// the best guess) is the same and their normalised IDs (hvx::_IDFromVZIDType of that type) are
// equal. "tel:+1 (555) 010-9999" and "+15550109999" are equivalent, as are
// "mailto:Someone@Example.com" and "someone@example.com"; a phone number and an e-mail never
// are, and an empty (or all-white-space) handle is equivalent to nothing.
bool PXAreIDsEquivalent(std::string_view first, std::string_view second);

namespace hvx {

// The text without a leading "tel:", "mailto:" or "device:" (any letter case); any other text,
// a token destination included, comes back unchanged. Nothing else is changed.
std::string _stripVZIDPrefix(std::string_view id);

// The ID type of a handle, read from its prefix after surrounding white space: "tel:" phone
// number, "mailto:" e-mail, "device:" device, "token:" token. Without a prefix it is the best
// guess: a phone number when QLStringIsPhoneNumber says so, otherwise an e-mail; the empty
// text is kVZIDTypeUnknown. The two names give the same answer.
int64_t _VZIDType(std::string_view id);
int64_t _VZBestGuessVZIDType(std::string_view id);

// The normalised plain ID of a handle for the given type, without surrounding white space and
// without that type's prefix (a prefix of another type is part of the ID):
// phone number: canonical digits (QLCanonicalizeFormattedString mode 3);
// e-mail: ASCII lower-cased;
// device: letter case kept;
// token: the whole token destination, trimmed.
// Any other type gives the text unchanged.
std::string _IDFromVZIDType(std::string_view id, int64_t type);

// The URI of a handle for the given type: the type's prefix followed by _IDFromVZIDType of it;
// a token destination is its own URI. Any other type gives the text unchanged.
std::string _URIFromVZIDType(std::string_view id, int64_t type);

// _URIFromVZIDType of the handle with its best-guessed type. A URI comes back normalised, so
// the function is idempotent.
std::string _bestGuessURI(std::string_view id);

// Each URI's plain ID (_IDFromVZIDType with the URI's own type), in order, one for one.
std::vector<std::string> _IDsFromURIs(const std::vector<std::string>& uris);

// Each ID's best-guess URI, in order, one for one.
std::vector<std::string> _URIsFromIDs(const std::vector<std::string>& ids);

}  // namespace hvx
