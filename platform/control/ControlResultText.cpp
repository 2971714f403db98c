/*
 * Renders a result as lines of text: one per dictionary entry or list item, and nothing for null.
 */
#include "platform/control/ControlResultText.h"

#include "platform/value/ValueDictionary.h"

namespace platform {
namespace {

std::string itemText(const hvx::Value& value) {
  // Strings are shown as they are; other values, nested ones included, use their description.
  if (const std::string* text = value.stringValue()) return *text;
  return value.description();
}

}  // namespace

std::string controlResultText(const hvx::Value& result) {
  std::string out;
  if (const hvx::ValueDictionary* dictionary = result.dictionaryValue()) {
    for (const auto& [key, value] : *dictionary) out += key + ": " + itemText(value) + "\n";
  } else if (const hvx::Value::Array* list = result.arrayValue()) {
    for (const hvx::Value& item : *list) out += itemText(item) + "\n";
  } else if (!result.isNull()) {
    out = itemText(result);
    // "on" becomes "on\n", while text already ending in a newline gets no second one.
    if (!out.empty() && out.back() != '\n') out += "\n";
  }
  return out;
}

}  // namespace platform
