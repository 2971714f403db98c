#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/value/Value.h"
#include "tests/e2e/ServiceClient.h"

// What the process tests read off the events a messaging client heard: the last-call codes of a
// message it sent and the messages it received that hold a text.
namespace hvx::e2e {

inline constexpr const char* kClientUpdateSelector =
    "messageIdentifier:alternateCallbackID:forAccount:updatedWithResponseCode:error:lastCall:context:";
inline constexpr const char* kClientReceivedSelector =
    "messageReceived:withGUID:withPayload:forTopic:toIdentifier:fromID:context:";

// The codes of the last-call updates `client` heard for the message `identifier`, in order.
inline std::vector<int64_t> lastCallCodes(const ServiceClient& client, const std::string& identifier) {
  std::vector<int64_t> codes;
  for (const hvx::Value::Array& arguments : client.named(kClientUpdateSelector)) {
    if (arguments.size() < 6 || arguments[0].as<std::string>() != identifier) continue;
    if (arguments[5].as<bool>().value_or(false)) codes.push_back(arguments[3].as<int64_t>().value_or(-1));
  }
  return codes;
}

// Whether `text` stands in any string or byte string of `value`, however deep.
inline bool holdsText(const hvx::Value& value, const std::string& text) {
  if (const std::string* string = value.stringValue()) return string->find(text) != std::string::npos;
  if (const hvx::Data* bytes = value.dataValue()) {
    return std::search(bytes->begin(), bytes->end(), text.begin(), text.end()) != bytes->end();
  }
  if (const hvx::Value::Array* items = value.arrayValue()) {
    return std::any_of(items->begin(), items->end(), [&](const hvx::Value& item) { return holdsText(item, text); });
  }
  if (const hvx::ValueDictionary* entries = value.dictionaryValue()) {
    return std::any_of(entries->begin(), entries->end(),
                       [&](const auto& entry) { return holdsText(entry.second, text); });
  }
  return false;
}

// How many messages `client` received that hold `marker` anywhere.
inline size_t receivedHolding(const ServiceClient& client, const std::string& marker) {
  size_t count = 0;
  for (const hvx::Value::Array& arguments : client.named(kClientReceivedSelector)) {
    count += std::any_of(arguments.begin(), arguments.end(),
                         [&](const hvx::Value& value) { return holdsText(value, marker); });
  }
  return count;
}

}  // namespace hvx::e2e
