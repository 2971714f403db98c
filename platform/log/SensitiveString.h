#pragma once

#include <string>
#include <string_view>

namespace hvx {

// A secret (token, password, key in text form) that must never reach a log in full. It has no
// conversion to a string: code that needs the secret asks value(); every log conversion
// (%@ or %s) prints description(), the truncated form.
class SensitiveString {
 public:
  SensitiveString() = default;
  explicit SensitiveString(std::string value) : value_(std::move(value)) {}

  // The secret itself. Never pass it to a log.
  const std::string& value() const { return value_; }
  bool empty() const { return value_.empty(); }
  size_t size() const { return value_.size(); }

  // The truncated form (QLTruncatedLoggingStringForString).
  std::string description() const;

  friend bool operator==(const SensitiveString&, const SensitiveString&) = default;

 private:
  std::string value_;
};

}  // namespace hvx
