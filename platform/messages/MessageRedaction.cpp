#include "platform/messages/MessageRedaction.h"


#include "platform/log/TruncatedLoggingString.h"

namespace hvx::messages {
namespace {

constexpr std::string_view kSecretNames[] = {
    // request and response entries
    "username", "password", "uri", "push-token", "authentication-data", "sig", "auth-token", "vetting-token", "csr",
    "realm-user-id", "user-id", "base-phone-number", "private-device-data", "profile-id", "self-handle", "cert",
    "uris",
    // HTTP and push headers
    "x-vc-profile-id", "x-vc-auth-token", "x-ks-client-id", "x-push-token", "x-push-cert", "va", "vp",
    // nested entries of registration answers
    "client-data", "session-token", "push-cert", "auth-cert", "hvx-user-id"};

// Nesting below this depth prints as "..." (a response decoded from the wire is at most 32 deep).
constexpr int kMaxDepth = 40;

void appendFullyTruncated(std::string& out, const hvx::Value& value, int depth) {
  if (depth > kMaxDepth) {
    out += "...";
    return;
  }
  if (const std::string* text = value.stringValue()) {
    out += QLTruncatedLoggingStringForString(*text);
  } else if (const hvx::Data* bytes = value.dataValue()) {
    out += hvx::truncatedLoggingStringForBytes(*bytes);
  } else if (const hvx::Value::Array* items = value.arrayValue()) {
    out += '[';
    bool first = true;
    for (const hvx::Value& item : *items) {
      if (!first) out += ", ";
      first = false;
      appendFullyTruncated(out, item, depth + 1);
    }
    out += ']';
  } else if (const hvx::ValueDictionary* entries = value.dictionaryValue()) {
    out += '{';
    bool first = true;
    for (const auto& [key, item] : *entries) {
      if (!first) out += ", ";
      first = false;
      out += '"';
      out += key;
      out += "\": ";
      appendFullyTruncated(out, item, depth + 1);
    }
    out += '}';
  } else {
    out += value.description();
  }
}

}  // namespace

bool isSecretEntryName(std::string_view name) {
  for (std::string_view secret : kSecretNames) {
    if (secret == name) return true;
  }
  return false;
}

const hvx::Value::Redactor& messageRedactor() {
  static const hvx::Value::Redactor redactor = [](std::string_view key,
                                                  const hvx::Value& value) -> std::optional<std::string> {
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
