/*
 * Builds the dictionary that proves a record's identity to the server, makes a copy of it for the
 * log, and checks the user ID that comes back.
 */
#include "HVXAgent/regcontroller/center/AuthenticationData.h"

#include <algorithm>

namespace {

constexpr const char* kIsAccountKey = "is-account";
constexpr const char* kTokenKey = "token";
constexpr const char* kPushTokenKey = "push-token";

}  // namespace

hvx::ValueDictionary hvx::_AuthenticationDictionaryFromParameters(bool isAccount,
                                                                  const std::optional<hvx::SensitiveString>& token,
                                                                  const std::optional<hvx::Data>& pushToken) {
  hvx::ValueDictionary data;
  data.set(kIsAccountKey, hvx::Value(isAccount));
  if (token) data.set(kTokenKey, hvx::Value(token->value()));
  if (pushToken) data.set(kPushTokenKey, hvx::Value(*pushToken));
  return data;
}

namespace hvx::regcontroller {

hvx::ValueDictionary maskedAuthenticationData(const hvx::ValueDictionary& authenticationData) {
  // Works on a copy, so the dictionary meant for the wire keeps its real token.
  hvx::ValueDictionary masked = authenticationData;
  if (masked.contains(kTokenKey)) masked.set(kTokenKey, hvx::Value("<masked>"));
  return masked;
}

bool isStorableServerUserID(std::string_view userID) {
  if (userID.empty() || userID.size() > kMaxServerUserIDBytes) return false;
  return std::none_of(userID.begin(), userID.end(), [](char c) {
    // Plain char may be signed: a UTF-8 byte such as 0xC3 would then compare as -61, below 0x20,
    // and be refused as a control character.
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7f;
  });
}

}  // namespace hvx::regcontroller
