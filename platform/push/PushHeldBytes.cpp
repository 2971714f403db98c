/*
 * Walks a push's values recursively and adds up the sizes of their keys, texts and data, plus a
 * flat charge per value.
 */
#include "platform/push/PushHeldBytes.h"

#include "platform/value/Value.h"
#include "platform/value/ValueDictionary.h"

namespace platform {
namespace {

constexpr size_t kChargePerValue = 16;

// Declared ahead because values and dictionaries nest in each other, so the two functions call one
// another.
size_t bytesOf(const hvx::ValueDictionary& dictionary);

size_t bytesOf(const hvx::Value& value) {
  size_t bytes = kChargePerValue;
  if (const std::string* text = value.stringValue()) bytes += text->size();
  if (const hvx::Data* data = value.dataValue()) bytes += data->size();
  if (const hvx::Value::Array* items = value.arrayValue()) {
    for (const hvx::Value& item : *items) bytes += bytesOf(item);
  }
  if (const hvx::ValueDictionary* entries = value.dictionaryValue()) bytes += bytesOf(*entries);
  return bytes;
}

size_t bytesOf(const hvx::ValueDictionary& dictionary) {
  size_t bytes = 0;
  for (size_t i = 0; i < dictionary.size(); ++i) {
    const auto& entry = dictionary.entryAt(i);
    // An entry with key "ab" and text "hello" adds 2 + 16 + 5 = 23 bytes.
    bytes += entry.first.size() + bytesOf(entry.second);
  }
  return bytes;
}

}  // namespace

size_t heldBytesOfPush(const VPSIncomingPush& push) {
  return kChargePerValue + push.topic.size() + (push.fromID ? push.fromID->size() : 0) + bytesOf(push.message) +
         bytesOf(push.messageContext);
}

}  // namespace platform
