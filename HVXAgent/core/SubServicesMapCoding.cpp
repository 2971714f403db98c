/*
 * Converts the nested sub-services maps to property-list values and back. In both directions the
 * device level delegates each entry to the topic level, and the readers pass the same drop counter
 * down, so one total covers all levels.
 */
#include "HVXAgent/core/SubServicesMapCoding.h"

#include <utility>

namespace hvx {

namespace {

void count(size_t* dropped) {
  if (dropped) ++*dropped;
}

}  // namespace

Value valueOfSubServicesByTopic(const SubServicesByTopic& byTopic) {
  ValueDictionary dictionary;
  for (const auto& [topic, names] : byTopic) {
    Value::Array list(names.begin(), names.end());
    dictionary.set(topic, Value(std::move(list)));
  }
  return Value(std::move(dictionary));
}

Value valueOfDeviceSubServicesMap(const DeviceSubServicesMap& map) {
  ValueDictionary dictionary;
  for (const auto& [device, byTopic] : map) dictionary.set(device, valueOfSubServicesByTopic(byTopic));
  return Value(std::move(dictionary));
}

SubServicesByTopic readSubServicesByTopic(const Value& value, size_t* dropped) {
  SubServicesByTopic byTopic;
  const ValueDictionary* dictionary = value.dictionaryValue();
  if (!dictionary) {
    // Null means nothing was stored and gives an empty map without counting a drop.
    if (!value.isNull()) count(dropped);
    return byTopic;
  }
  for (const auto& [topic, list] : *dictionary) {
    const Value::Array* items = list.arrayValue();
    if (!items) {
      count(dropped);
      continue;
    }
    std::vector<std::string> names;
    for (const Value& item : *items) {
      if (const std::string* name = item.stringValue()) {
        names.push_back(*name);
      } else {
        count(dropped);
      }
    }
    // A topic stays even when its names were dropped: ["a", 5] gives ["a"] and one drop, [5] an
    // empty list and one drop.
    byTopic[topic] = std::move(names);
  }
  return byTopic;
}

DeviceSubServicesMap readDeviceSubServicesMap(const Value& value, size_t* dropped) {
  DeviceSubServicesMap map;
  const ValueDictionary* dictionary = value.dictionaryValue();
  if (!dictionary) {
    if (!value.isNull()) count(dropped);
    return map;
  }
  for (const auto& [device, entry] : *dictionary) {
    // Checked here because the topic reader would return an empty map, and the device would be
    // kept with it.
    if (!entry.dictionaryValue()) {
      count(dropped);
      continue;
    }
    map[device] = readSubServicesByTopic(entry, dropped);
  }
  return map;
}

}  // namespace hvx
