/*
 * Reduces a peer URI to its lookup form, so that " Ab " and "ab" match.
 */
#include "HVXAgent/encryption/peers/PeerURIEntry.h"

#include "platform/strings/AsciiCase.h"
#include "platform/strings/AsciiWhitespace.h"

namespace hvx::encryption {

std::string normalisedPeerURI(std::string_view uri) { return asciiLowercase(trimAsciiWhitespace(uri)); }

}  // namespace hvx::encryption
