#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/value/Value.h"
#include "platform/value/ValueDictionary.h"

// The error every subsystem passes to completion callbacks and client events: a domain, a
// numeric code and a user-info dictionary. Errors are values; they are never thrown across
// subsystems.
class HVXError {
 public:
  HVXError() = default;
  HVXError(std::string domain, int64_t code, hvx::ValueDictionary userInfo = {})
      : domain_(std::move(domain)), code_(code), userInfo_(std::move(userInfo)) {}

  static HVXError errorWithDomainCodeUserInfo(std::string domain, int64_t code, hvx::ValueDictionary userInfo = {}) {
    return HVXError(std::move(domain), code, std::move(userInfo));
  }

  const std::string& domain() const { return domain_; }
  int64_t code() const { return code_; }
  const hvx::ValueDictionary& userInfo() const { return userInfo_; }

  // The user-info text under "NSLocalizedDescription"-like key kHVXErrorDescriptionKey, if any.
  std::optional<std::string> localizedDescription() const;

  // The form errors travel in over IPC and in stores: {"domain": s, "code": i, "userInfo": d}.
  hvx::Value dictionaryRepresentation() const;
  // Reads that form strictly: absent when a key is missing or of another kind ("userInfo" may be
  // missing and then reads as empty).
  static std::optional<HVXError> fromDictionaryRepresentation(const hvx::Value& value);

  // "Error Domain=<domain> Code=<code> UserInfo=<description>" for logs.
  std::string description() const;

  bool operator==(const HVXError& other) const;

 private:
  std::string domain_;
  int64_t code_ = 0;
  hvx::ValueDictionary userInfo_;
};

// The user-info key that carries a human-readable description of the error.
inline constexpr const char* kHVXErrorDescriptionKey = "HVXErrorDescription";
