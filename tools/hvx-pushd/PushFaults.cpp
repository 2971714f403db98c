#include "tools/hvx-pushd/PushFaults.h"

namespace hvx::pushd {
namespace {
constexpr const char* kFlagKeys[] = {"withholdAcceptance", "withholdResponse", "dropConnection", "refuseConnect",
                                     "withholdTunnel"};
}

hvx::ValueDictionary PushFaults::dictionary() const {
  hvx::ValueDictionary entries;
  if (responseCode) entries.set("responseCode", *responseCode);
  if (tunnelResultCode) entries.set("tunnelResultCode", *tunnelResultCode);
  const bool flags[] = {withholdAcceptance, withholdResponse, dropConnection, refuseConnect, withholdTunnel};
  for (size_t i = 0; i < std::size(flags); ++i) {
    if (flags[i]) entries.set(kFlagKeys[i], true);
  }
  return entries;
}

std::optional<PushFaults> PushFaults::fromDictionary(const hvx::ValueDictionary& entries, std::string* error) {
  PushFaults faults;
  if (const hvx::Value* code = entries.find("responseCode")) {
    faults.responseCode = code->as<int64_t>();
    if (!faults.responseCode) {
      *error = "\"responseCode\" must be an integer";
      return std::nullopt;
    }
  }
  if (const hvx::Value* code = entries.find("tunnelResultCode")) {
    faults.tunnelResultCode = code->as<int64_t>();
    if (!faults.tunnelResultCode) {
      *error = "\"tunnelResultCode\" must be an integer";
      return std::nullopt;
    }
  }
  bool* flags[] = {&faults.withholdAcceptance, &faults.withholdResponse, &faults.dropConnection, &faults.refuseConnect,
                   &faults.withholdTunnel};
  for (size_t i = 0; i < std::size(flags); ++i) {
    const hvx::Value* value = entries.find(kFlagKeys[i]);
    if (!value) continue;
    if (!value->boolValue()) {
      *error = std::string("\"") + kFlagKeys[i] + "\" must be a boolean";
      return std::nullopt;
    }
    *flags[i] = *value->boolValue();
  }
  return faults;
}

}  // namespace hvx::pushd
