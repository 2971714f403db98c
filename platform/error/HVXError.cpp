/*
 * Converts an error to its dictionary form and back, and to text. User info is written even when
 * empty, and the reader rejects malformed input as a whole instead of filling in defaults for
 * domain or code.
 */
#include "platform/error/HVXError.h"

std::optional<std::string> HVXError::localizedDescription() const {
  const hvx::Value* text = userInfo_.find(kHVXErrorDescriptionKey);
  // A description of another kind than string counts as absent.
  if (!text || !text->stringValue()) return std::nullopt;
  return *text->stringValue();
}

hvx::Value HVXError::dictionaryRepresentation() const {
  hvx::ValueDictionary out;
  out.set("domain", hvx::Value(domain_));
  out.set("code", hvx::Value(code_));
  out.set("userInfo", hvx::Value(userInfo_));
  return hvx::Value(std::move(out));
}

std::optional<HVXError> HVXError::fromDictionaryRepresentation(const hvx::Value& value) {
  const hvx::ValueDictionary* dict = value.dictionaryValue();
  if (!dict) return std::nullopt;
  std::optional<std::string> domain = value.get<std::string>("domain");
  std::optional<int64_t> code = value.get<int64_t>("code");
  if (!domain || !code) return std::nullopt;
  hvx::ValueDictionary userInfo;
  if (const hvx::Value* info = dict->find("userInfo")) {
    // Absent user info leaves the empty dictionary above, but a present value of the wrong kind
    // rejects the error.
    if (!info->dictionaryValue()) return std::nullopt;
    userInfo = *info->dictionaryValue();
  }
  return HVXError(std::move(*domain), *code, std::move(userInfo));
}

std::string HVXError::description() const {
  return "Error Domain=" + domain_ + " Code=" + std::to_string(code_) +
         " UserInfo=" + hvx::Value(userInfo_).description();
}

bool HVXError::operator==(const HVXError& other) const {
  // The dictionaries are compared as values, built only when domain and code already match.
  return domain_ == other.domain_ && code_ == other.code_ && hvx::Value(userInfo_) == hvx::Value(other.userInfo_);
}
