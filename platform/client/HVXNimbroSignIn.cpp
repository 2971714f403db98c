/*
 * Turns sign-in, sign-out and account-sync calls into daemon selectors with positional arguments
 * and hands them to the shared HVXDaemonClient without waiting. A sign-in value that is absent or
 * of the wrong type is sent as null.
 */
#include "platform/client/HVXNimbroSignIn.h"

#include "platform/client/HVXDaemonClient.h"

namespace {

// A string argument, or null when absent.
hvx::Value nimbroSignInSecretArgument(const std::optional<hvx::SensitiveString>& secret) {
  return secret ? hvx::Value(secret->value()) : hvx::Value();
}

// The status as a number: an integer or real as given, anything else null.
hvx::Value nimbroSignInNumberArgument(const hvx::Value& status) {
  // Tests whether a conversion exists, not what it yields, so a status of 0 or false is returned
  // unchanged; a string or a dictionary becomes null.
  if (status.as<int64_t>() || status.as<uint64_t>() || status.as<double>() || status.as<bool>()) return status;
  return hvx::Value();
}

}  // namespace

void HVXNimbroSignIn(const std::string& userName, const std::optional<hvx::SensitiveString>& authToken,
                     const std::optional<hvx::SensitiveString>& password, const hvx::Value& accountInfo,
                     const hvx::Value& accountStatus, const std::vector<std::string>& handles) {
  // The order must follow the selector's six labels. Nothing is left out when absent, since that
  // would move the later values under the wrong labels.
  hvx::Value::Array arguments;
  arguments.emplace_back(userName);
  arguments.push_back(nimbroSignInSecretArgument(authToken));
  arguments.push_back(nimbroSignInSecretArgument(password));
  arguments.push_back(accountInfo.dictionaryValue() ? accountInfo : hvx::Value());
  arguments.push_back(nimbroSignInNumberArgument(accountStatus));
  arguments.emplace_back(hvx::Value::Array(handles.begin(), handles.end()));
  hvx::client::HVXDaemonClient::shared()->call("nimbroSignInWithUserName:authToken:password:accountInfo:accountStatus:handles:",
                                               std::move(arguments));
}

void HVXNimbroSignOut() { hvx::client::HVXDaemonClient::shared()->call("nimbroSignOut", {}); }

void HVXIncomingAccountSyncMessage(const hvx::ValueDictionary& payload) {
  hvx::client::HVXDaemonClient::shared()->call("incomingAccountSyncMessage:", {hvx::Value(payload)});
}
