#include "platform/messages/MessageRedaction.h"


#include "platform/log/TruncatedLoggingString.h"
#include "platform/log/TruncatedValueDescription.h"

namespace hvx::messages {
namespace {

constexpr std::string_view kSecretNames[] = {
    // request and response entries
    "username", "password", "uri", "push-token", "authentication-data", "sig", "auth-token", "vetting-token", "csr",
    "realm-user-id", "user-id", "base-phone-number", "private-device-data", "profile-id", "self-handle", "cert",
    "uris",
    // HTTP and push headers
    "x-vc-profile-id", "x-vc-auth-token", "x-ks-client-id", "x-push-token", "x-push-cert", "va", "vp",
    // the signature headers of the HTTP delivery
    "x-nonce", "x-push-sig", "x-id-self-uri", "x-id-self-cert", "x-id-self-sig",
    // nested entries of registration answers
    "client-data", "session-token", "push-cert", "auth-cert", "hvx-user-id",
    // account info
    "LoginAs", "SelfHandle", "AuthorizationID", "Alias", "VettedAliases", "BaseNumber", "AuthToken", "DisplayName",
    // device dictionaries
    "linked-user-uris", "encryption-key", "encryption-class-a-key", "encryption-class-c-key"};


void appendFullyTruncated(std::string& out, const hvx::Value& value, int) {
  out += hvx::truncatedLoggingDescription(value);
}

// The numbered signature headers of each authenticated user ("x-id-sig-1", ...).
constexpr std::string_view kSecretNamePrefixes[] = {"x-id-user-", "x-id-cert-", "x-id-sig-"};

}  // namespace

// Matching is exact and case-sensitive, so names must arrive in lower case, as HVXHTTPHeaders
// prescribes.
bool isSecretEntryName(std::string_view name) {
  for (std::string_view secret : kSecretNames) {
    if (secret == name) return true;
  }
  for (std::string_view prefix : kSecretNamePrefixes) {
    // The trailing hyphen is part of the prefix: "x-id-sig-2" matches, "x-id-sig" does not.
    if (name.starts_with(prefix)) return true;
  }
  return false;
}

const hvx::Value::Redactor& messageRedactor() {
  // Built on the first call and kept for the life of the process, so the returned reference stays
  // valid.
  static const hvx::Value::Redactor redactor = [](std::string_view key,
                                                  const hvx::Value& value) -> std::optional<std::string> {
    // No value here means the entry is not secret and the redactor supplies no replacement text.
    if (!isSecretEntryName(key)) return std::nullopt;
    std::string text;
    appendFullyTruncated(text, value, 0);
    return text;
  };
  return redactor;
}

std::string redactedDescription(const hvx::Value& value) { return value.description(messageRedactor()); }

std::string redactedHeadersDescription(const HVXHTTPHeaders& headers) {
  std::string text = "{";
  bool first = true;
  for (const auto& [name, value] : headers) {
    if (!first) text += ", ";
    first = false;
    text += name;
    text += ": ";
    text += isSecretEntryName(name) ? QLTruncatedLoggingStringForString(value) : value;
  }
  text += '}';
  return text;
}

}  // namespace hvx::messages
