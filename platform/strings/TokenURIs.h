#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Token destinations: one device of a peer, named by its push token and the peer's URI, written
// "token:" + the token in upper-case hexadecimal + "/" + the URI (docs/formats.md). Pure, total
// functions, any thread; destinations arrive from clients and peers and are never trusted.

// The token destination of the push token and the URI; none when either is empty.
std::optional<std::string> HVXCopyIDForTokenWithURI(const std::vector<uint8_t>& pushToken, std::string_view uri);

namespace hvx {

// Splits a destination into its plain URI and the push token it carries.
// A well-formed token destination ("token:" in any letter case, a non-empty even run of hex
// digits in either case, "/", the URI) gives the text after the "/" (possibly empty) and sets
// *token to the token's bytes. Anything else (a plain URI, the paired-device placeholder, a
// malformed token destination) comes back unchanged with *token set to none. token may be null
// when the caller wants only the URI.
std::string _stripPotentialTokenURIWithToken(std::string_view destination,
                                             std::optional<std::vector<uint8_t>>* token);

}  // namespace hvx
