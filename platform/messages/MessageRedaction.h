#pragma once

#include <string>
#include <string_view>

#include "platform/messages/HVXMessageTypes.h"
#include "platform/value/Value.h"

namespace hvx::messages {

// Request, response and header names, and the account-info and device-dictionary names, whose
// values are tokens, signatures, certificates, passwords or handles (the list is in
// docs/formats.md). Any thread.
bool isSecretEntryName(std::string_view name);

// A redactor for Value::description: under a secret name a string or data value prints in its
// truncated form, and a list or dictionary prints with every string and data inside truncated.
const hvx::Value::Redactor& messageRedactor();

// The description of a value with messageRedactor applied.
std::string redactedDescription(const hvx::Value& value);

// HTTP headers as "{name: value, ...}" with secret values truncated.
std::string redactedHeadersDescription(const HVXHTTPHeaders& headers);

// A log argument that prints a body, response or header dictionary through messageRedactor:
// pass it to QLLog and friends under %@.
class RedactedValue {
 public:
  explicit RedactedValue(hvx::Value value) : value_(std::move(value)) {}
  std::string description() const { return redactedDescription(value_); }

 private:
  hvx::Value value_;
};

}  // namespace hvx::messages
