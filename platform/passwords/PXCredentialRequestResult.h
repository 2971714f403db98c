#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/log/SensitiveString.h"
#include "platform/value/ValueDictionary.h"

// What a request to the user (a password prompt, or a token request) delivers: the values of its
// completion. A password prompt fills the password (sixth) and the cancelled flag; a token
// request fills the profile ID, self handle, token, info and status, or only the cancelled flag.
struct PXCredentialRequestResult {
  std::string requestID;                          // 1st: the request's own ID (also given through outRequestID)
  std::optional<std::string> username;            // 2nd: the user name asked about (lower case)
  std::optional<std::string> service;             // 3rd: the service asked about
  std::optional<std::string> profileID;           // 4th: token requests only
  std::optional<std::string> selfHandle;          // 5th: token requests only
  std::optional<hvx::SensitiveString> passwordOrToken;  // 6th: the password typed, or the issued token
  hvx::ValueDictionary info;                      // 7th (prompts: 7th; token requests: 7th): empty on this host
  std::optional<int64_t> status;                  // token requests: 8th, the server's status when it refused
  bool cancelled = false;                         // the user (or the daemon's shutdown) cancelled the request
  bool remembered = false;                        // prompts: the password is kept for later (never on this host)
  bool forgotPassword = false;                    // the user chose "forgot password" (never on this host)
};
