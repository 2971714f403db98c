#pragma once

#include <cstdint>
#include <string>

// The error the message-protection library (`Cryptone`) hands back through its error
// out-parameters. Callers test the code: -25304 (the identity was purged) and -25308 (its
// protection class is locked) carry meaning for them; the other codes only explain.
struct CRNError {
  int64_t code = 0;
  std::string message;

  // "CRNErrorDomain -26275: full identity data is 75 bytes, expected 76"
  std::string description() const;
};

inline constexpr const char* kCRNErrorDomain = "CRNErrorDomain";

inline constexpr int64_t kCRNErrorParam = -50;                   // null identity or unknown argument value
inline constexpr int64_t kCRNErrorInvalidItemRef = -25304;       // the identity was purged
inline constexpr int64_t kCRNErrorInteractionNotAllowed = -25308;  // its protection class is locked now
inline constexpr int64_t kCRNErrorMalformedData = -26275;        // bytes of the wrong length or layout
inline constexpr int64_t kCRNErrorUnsupportedFormat = -26274;    // an unknown version or suite
inline constexpr int64_t kCRNErrorInvalidKey = -26273;           // key bytes no real identity can hold
inline constexpr int64_t kCRNErrorInternal = -26272;             // the crypto backend failed
inline constexpr int64_t kCRNErrorAuthFailed = -26271;           // a protected message that does not open
inline constexpr int64_t kCRNErrorWrongSender = -26270;          // sealed by another identity than expected
inline constexpr int64_t kCRNErrorBadSignature = -26269;         // the sender's signature does not verify

namespace hvx::crypto {

// Fills `out` when the caller asked for the error; the library's functions take null there.
void setCRNError(CRNError* out, int64_t code, std::string message);

}  // namespace hvx::crypto
