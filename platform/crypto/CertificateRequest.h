#pragma once

#include <string>
#include <string_view>

#include "platform/crypto/CryptoResult.h"
#include "platform/crypto/KeyRef.h"

namespace hvx::crypto {

// The common name a user's certificate request carries: the SHA-1 of the user ID's UTF-8
// bytes as 40 upper-case hexadecimal digits.
std::string certificateRequestCommonNameForUserID(std::string_view userID);

// A PKCS #10 certificate signing request (RFC 2986) in DER: version 1, subject one RDN holding
// one commonName (UTF8String), the public key, no attributes and no extensions, signed
// sha256WithRSAEncryption (PKCS #1 v1.5) by the private key. Any thread.
// Success: the DER bytes. Failure: invalidKey (a key missing, the private key not RSA or
// holding no private half, or the two keys not of one pair), invalidLength (a common name that
// is empty, longer than 64 characters or not UTF-8), backendFailure.
CryptoResult<Bytes> certificateRequestWithCommonName(const KeyRef& publicKey, const KeyRef& privateKey,
                                                     std::string_view commonName);

// The request the device sends when it authenticates a user: common name from the user ID as
// above.
CryptoResult<Bytes> certificateRequestForUserID(std::string_view userID, const KeyRef& publicKey,
                                                const KeyRef& privateKey);

}  // namespace hvx::crypto
