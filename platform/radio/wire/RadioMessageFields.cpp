#include "platform/radio/wire/RadioMessageFields.h"

#include <limits>

namespace platform::radio {
namespace {

// A value the Value itself converts (absent when it is of another kind or out of range).
template <class T>
std::string readRadioConverted(const std::optional<T>& converted, const char* why, T& out) {
  if (!converted) return why;
  out = *converted;
  return {};
}

}  // namespace

void writeRadioValue(hvx::ValueDictionary& out, const char* key, const std::string& value) { out.set(key, value); }
void writeRadioValue(hvx::ValueDictionary& out, const char* key, const hvx::Data& value) { out.set(key, value); }
void writeRadioValue(hvx::ValueDictionary& out, const char* key, bool value) { out.set(key, value); }
void writeRadioValue(hvx::ValueDictionary& out, const char* key, int64_t value) { out.set(key, value); }
void writeRadioValue(hvx::ValueDictionary& out, const char* key, uint64_t value) { out.set(key, value); }
void writeRadioValue(hvx::ValueDictionary& out, const char* key, uint32_t value) {
  out.set(key, static_cast<int64_t>(value));
}
void writeRadioValue(hvx::ValueDictionary& out, const char* key, RadioHostState value) {
  out.set(key, static_cast<int64_t>(value));
}
void writeRadioValue(hvx::ValueDictionary& out, const char* key, const std::vector<std::string>& value) {
  hvx::Value::Array items;
  for (const std::string& item : value) items.emplace_back(item);
  out.set(key, hvx::Value(std::move(items)));
}

std::string readRadioValue(const hvx::Value& value, size_t, std::string& out) {
  const std::string* text = value.stringValue();
  if (!text) return "is not a string";
  if (text->size() > RadioWireLimits::kMaxStringLength) return "is too long";
  out = *text;
  return {};
}

std::string readRadioValue(const hvx::Value& value, size_t dataLimit, hvx::Data& out) {
  const hvx::Data* bytes = value.dataValue();
  if (!bytes) return "is not data";
  if (bytes->size() > dataLimit) return "holds more than " + std::to_string(dataLimit) + " bytes";
  out = *bytes;
  return {};
}

std::string readRadioValue(const hvx::Value& value, size_t, bool& out) {
  return readRadioConverted(value.boolValue(), "is not a boolean", out);
}

std::string readRadioValue(const hvx::Value& value, size_t, int64_t& out) {
  return readRadioConverted(value.int64Value(), "is not a signed 64-bit integer", out);
}

std::string readRadioValue(const hvx::Value& value, size_t, uint64_t& out) {
  return readRadioConverted(value.uint64Value(), "is not an unsigned 64-bit integer", out);
}

std::string readRadioValue(const hvx::Value& value, size_t, uint32_t& out) {
  std::optional<uint64_t> number = value.uint64Value();
  if (!number || *number > std::numeric_limits<uint32_t>::max()) return "is not an unsigned 32-bit integer";
  out = static_cast<uint32_t>(*number);
  return {};
}

std::string readRadioValue(const hvx::Value& value, size_t, RadioHostState& out) {
  std::optional<int64_t> number = value.int64Value();
  if (!number || *number < 0 || *number > 2) return "is not a host state (0, 1 or 2)";
  out = static_cast<RadioHostState>(*number);
  return {};
}

std::string readRadioValue(const hvx::Value& value, size_t dataLimit, std::vector<std::string>& out) {
  const hvx::Value::Array* items = value.arrayValue();
  if (!items) return "is not an array";
  if (items->size() > RadioWireLimits::kMaxIdentifiers) return "holds too many strings";
  out.clear();
  for (const hvx::Value& item : *items) {
    std::string text;
    if (std::string why = readRadioValue(item, dataLimit, text); !why.empty()) return why;
    out.push_back(std::move(text));
  }
  return {};
}

}  // namespace platform::radio
