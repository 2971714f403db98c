#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "platform/value/Value.h"

// The error object every subsystem passes to completions and events: a domain, a code within
// it and a user-info dictionary. Errors are values; nothing throws them across subsystems.
struct HVXError {
  std::string domain;
  int64_t code = 0;
  hvx::ValueDictionary userInfo;

  HVXError() = default;
  HVXError(std::string errorDomain, int64_t errorCode, hvx::ValueDictionary info = {})
      : domain(std::move(errorDomain)), code(errorCode), userInfo(std::move(info)) {}

  // "Error Domain=<domain> Code=<code> UserInfo=<dictionary>" for logs.
  std::string description() const {
    return "Error Domain=" + domain + " Code=" + std::to_string(code) + " UserInfo=" + hvx::Value(userInfo).description();
  }

  friend bool operator==(const HVXError& a, const HVXError& b) {
    return a.domain == b.domain && a.code == b.code && a.userInfo == b.userInfo;
  }
};
