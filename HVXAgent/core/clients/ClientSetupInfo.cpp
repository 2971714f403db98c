/*
 * Reads an untyped set-up dictionary into typed fields and reports no errors: a value that cannot
 * be used leaves its field at the default. The list helpers drop unusable entries one by one, so a
 * bad entry does not cost the others. No size limits are applied here.
 */
#include "HVXAgent/core/clients/ClientSetupInfo.h"

#include <limits>

namespace hvx::core {

std::set<std::string> ClientSetupInfo::stringSet(const std::optional<hvx::Value::Array>& list) {
  std::set<std::string> out;
  if (!list) return out;
  for (const hvx::Value& item : *list) {
    if (const std::string* text = item.stringValue()) out.insert(*text);
  }
  return out;
}

std::set<int64_t> ClientSetupInfo::integerSet(const std::optional<hvx::Value::Array>& list) {
  std::set<int64_t> out;
  if (!list) return out;
  for (const hvx::Value& item : *list) {
    // Only values stored as integers count, whatever int64Value() would make of another kind.
    if (item.kind() != hvx::Value::Kind::Integer) continue;
    if (std::optional<int64_t> number = item.int64Value()) out.insert(*number);
  }
  return out;
}

ClientSetupInfo ClientSetupInfo::fromDictionary(const std::optional<hvx::ValueDictionary>& setupInfo) {
  ClientSetupInfo info;
  if (!setupInfo) return info;
  const hvx::Value dictionary(*setupInfo);
  info.services = stringSet(dictionary.get<hvx::Value::Array>("services"));
  info.notificationServices = stringSet(dictionary.get<hvx::Value::Array>("notificationServices"));
  info.commands = integerSet(dictionary.get<hvx::Value::Array>("commands"));
  if (const hvx::Value* capabilities = setupInfo->find("capabilities");
      capabilities && capabilities->kind() == hvx::Value::Kind::Integer) {
    std::optional<uint64_t> bits = capabilities->uint64Value();
    // The range is tested before the cast, which would otherwise wrap: 2^32 + 1 would become 1 and
    // claim a capability bit the client did not send.
    if (bits && *bits <= std::numeric_limits<uint32_t>::max()) info.capabilities = static_cast<uint32_t>(*bits);
  }
  info.bundleID = dictionary.get<std::string>("bundleID").value_or("");
  info.processName = dictionary.get<std::string>("processName");
  info.context = dictionary.get<hvx::ValueDictionary>("context");
  return info;
}

}  // namespace hvx::core
