/*
 * Reads typed values out of IPC dictionaries and writes them in. The getters look the key up once
 * and fold a missing key and a value of the wrong kind into one empty answer. The descriptor
 * functions work on a whole message, since the body holds just a uid and the descriptor sits in
 * the message beside it.
 */
#include "platform/ipc/QLBraskDictionary.h"

std::optional<std::string> QLGetBraskStringFromDictionary(const hvx::ValueDictionary& dictionary,
                                                          std::string_view key) {
  const hvx::Value* value = dictionary.find(key);
  return value ? value->as<std::string>() : std::nullopt;
}

std::optional<hvx::Value::Array> QLGetBraskArrayFromDictionary(const hvx::ValueDictionary& dictionary,
                                                               std::string_view key) {
  const hvx::Value* value = dictionary.find(key);
  return value ? value->as<hvx::Value::Array>() : std::nullopt;
}

std::optional<hvx::ValueDictionary> QLGetBraskDictionaryFromDictionary(const hvx::ValueDictionary& dictionary,
                                                                       std::string_view key) {
  const hvx::Value* value = dictionary.find(key);
  return value ? value->as<hvx::ValueDictionary>() : std::nullopt;
}

std::optional<hvx::Data> QLGetBraskDataFromDictionary(const hvx::ValueDictionary& dictionary, std::string_view key) {
  const hvx::Value* value = dictionary.find(key);
  return value ? value->as<hvx::Data>() : std::nullopt;
}

bool QLGetBraskBoolFromDictionary(const hvx::ValueDictionary& dictionary, std::string_view key) {
  const hvx::Value* value = dictionary.find(key);
  // A stored false and a missing key look the same here; a caller that must tell them apart has to
  // look the key up itself.
  return value && value->boolValue().value_or(false);
}

int64_t QLGetBraskIntFromDictionary(const hvx::ValueDictionary& dictionary, std::string_view key) {
  const hvx::Value* value = dictionary.find(key);
  // Likewise, 0 may be a stored 0 or no usable integer.
  return value ? value->as<int64_t>().value_or(0) : 0;
}

void QLInsertStringsToBraskDictionary(
    hvx::ValueDictionary& dictionary,
    std::initializer_list<std::pair<std::string_view, std::optional<std::string>>> entries) {
  for (const auto& entry : entries) {
    // An absent value skips set altogether, so whatever the key already held stays.
    if (entry.second) dictionary.set(std::string(entry.first), hvx::Value(*entry.second));
  }
}

void QLInsertDictionariesToBraskDictionary(
    hvx::ValueDictionary& dictionary,
    std::initializer_list<std::pair<std::string_view, std::optional<hvx::ValueDictionary>>> entries) {
  for (const auto& entry : entries) {
    if (entry.second) dictionary.set(std::string(entry.first), hvx::Value(*entry.second));
  }
}

bool QLInsertDescriptorToBraskMessage(platform::IpcMessage& message, std::string_view key, hvx::UniqueFd fd) {
  // Tested before the message is touched, so a false result leaves it unchanged.
  if (!fd) return false;
  // The descriptor goes in first because its slot decides the uid: in a message already holding
  // two, the body gets uid 2.
  const hvx::Uid uid = message.addDescriptor(std::move(fd));
  message.body().set(std::string(key), hvx::Value(uid));
  return true;
}

hvx::UniqueFd QLTakeBraskDescriptorFromMessage(platform::IpcMessage& message, std::string_view key) {
  const hvx::Value* value = message.body().find(key);
  std::optional<hvx::Uid> uid = value ? value->uidValue() : std::nullopt;
  // The uid stays in the body afterwards, so a second take under this key, or under another key
  // with the same uid, finds an emptied slot. A uid past the last descriptor also gives an empty
  // result.
  return uid ? message.takeDescriptor(*uid) : hvx::UniqueFd();
}
