#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/log/SensitiveString.h"
#include "platform/value/Data.h"

namespace hvx {

// One account as the password manager keeps it: a credential-store item per service and user
// name, whose value is a binary property list (docs/formats.md, "Password manager").
struct PasswordManagerItem {
  static constexpr int64_t kVersion = 1;

  std::string username;  // ASCII lower case
  std::string service;
  std::optional<std::string> profileID;
  std::optional<std::string> selfHandle;
  std::optional<SensitiveString> authToken;
  std::optional<SensitiveString> password;
  std::optional<int64_t> accountStatus;
  std::vector<std::string> handles;

  // The credential-store account of a service and (lower-cased) user name: the service's
  // length in decimal, ":", the service, ":", the user name. Unambiguous whatever either holds.
  static std::string credentialAccount(std::string_view service, std::string_view username);

  // The stored value; none when a field cannot be written (text that is not valid UTF-8).
  std::optional<Data> encode() const;

  // The item from a stored value; none when it is not this layout (another version, a missing
  // or mistyped field), or does not belong to `service` and `username`.
  static std::optional<PasswordManagerItem> decode(std::span<const uint8_t> bytes, std::string_view service,
                                                   std::string_view username);
};

}  // namespace hvx
