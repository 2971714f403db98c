/*
 * Converts a token's scripted faults to and from a dictionary. Both directions walk the key tables
 * in step with arrays built from the struct's members, so a key and its member are tied only by
 * their position. Output holds just the faults that are set, and input leaves a fault at its
 * default when its key is absent, so the output reads back as the same faults.
 */
#include "tools/hvx-pushd/PushFaults.h"

namespace hvx::pushd {
namespace {
// The order must match the `flags` arrays in both functions below. A new flag needs a place at the
// same index in all three, or it is stored under another flag's name; the code keys follow the
// same rule with the `codes` arrays.
constexpr const char* kFlagKeys[] = {"withholdAcceptance",    "withholdResponse",       "dropConnection",
                                     "refuseConnect",         "withholdTunnel",         "relayWithholdResponse",
                                     "relayDuplicateResponse", "relayWithoutStatusList", "invitationNoPeers"};
constexpr const char* kCodeKeys[] = {"responseCode", "tunnelResultCode", "relayStatus", "invitationResultCode"};
}

hvx::ValueDictionary PushFaults::dictionary() const {
  hvx::ValueDictionary entries;
  const std::optional<int64_t> codes[] = {responseCode, tunnelResultCode, relayStatus, invitationResultCode};
  for (size_t i = 0; i < std::size(codes); ++i) {
    // Tests presence, not value: a code of 0 is still written.
    if (codes[i]) entries.set(kCodeKeys[i], *codes[i]);
  }
  const bool flags[] = {withholdAcceptance, withholdResponse,      dropConnection,         refuseConnect,
                        withholdTunnel,     relayWithholdResponse, relayDuplicateResponse, relayWithoutStatusList,
                        invitationNoPeers};
  for (size_t i = 0; i < std::size(flags); ++i) {
    // A false flag is left out, so a set with no faults gives an empty dictionary.
    if (flags[i]) entries.set(kFlagKeys[i], true);
  }
  return entries;
}

std::optional<PushFaults> PushFaults::fromDictionary(const hvx::ValueDictionary& entries, std::string* error) {
  PushFaults faults;
  // Pointers to the members of `faults`, so that the loop writes straight into the result.
  std::optional<int64_t>* codes[] = {&faults.responseCode, &faults.tunnelResultCode, &faults.relayStatus,
                                     &faults.invitationResultCode};
  for (size_t i = 0; i < std::size(codes); ++i) {
    const hvx::Value* code = entries.find(kCodeKeys[i]);
    if (!code) continue;
    *codes[i] = code->as<int64_t>();
    // The conversion's empty result marks a wrong kind; a present key is never skipped silently.
    // Keys outside the tables are not looked at.
    if (!*codes[i]) {
      *error = std::string("\"") + kCodeKeys[i] + "\" must be an integer";
      return std::nullopt;
    }
  }
  bool* flags[] = {&faults.withholdAcceptance,    &faults.withholdResponse,       &faults.dropConnection,
                   &faults.refuseConnect,         &faults.withholdTunnel,         &faults.relayWithholdResponse,
                   &faults.relayDuplicateResponse, &faults.relayWithoutStatusList, &faults.invitationNoPeers};
  for (size_t i = 0; i < std::size(flags); ++i) {
    const hvx::Value* value = entries.find(kFlagKeys[i]);
    if (!value) continue;
    // This tests whether the value is a boolean at all; an explicit false passes and is stored.
    if (!value->boolValue()) {
      *error = std::string("\"") + kFlagKeys[i] + "\" must be a boolean";
      return std::nullopt;
    }
    *flags[i] = *value->boolValue();
  }
  return faults;
}

}  // namespace hvx::pushd
