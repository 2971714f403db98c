#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include "platform/log/SensitiveString.h"
#include "platform/value/Data.h"
#include "platform/value/ValueDictionary.h"

namespace hvx {

// The "authentication-data" of an HVX authentication request (docs/formats.md, "HVX
// authentication"): {"is-account": bool, "token": the account token or the SMS signature as
// text, "push-token": data}; a token or push token that is absent is left out. The dictionary
// holds the token in clear for the wire: log it only through maskedAuthenticationData.
hvx::ValueDictionary _AuthenticationDictionaryFromParameters(bool isAccount,
                                                             const std::optional<hvx::SensitiveString>& token,
                                                             const std::optional<hvx::Data>& pushToken);

}  // namespace hvx

namespace hvx::regcontroller {

// The authentication data with its token replaced by "<masked>", for the one log line that
// shows it.
hvx::ValueDictionary maskedAuthenticationData(const hvx::ValueDictionary& authenticationData);

// The longest user ID an answer may give: it becomes the key of a certificate in the credential
// store.
inline constexpr size_t kMaxServerUserIDBytes = 256;

// Whether a user ID from the server can be stored: not empty, at most kMaxServerUserIDBytes
// bytes, and no control character (below 0x20, or 0x7f).
bool isStorableServerUserID(std::string_view userID);

}  // namespace hvx::regcontroller
