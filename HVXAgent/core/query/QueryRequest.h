#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "HVXAgent/core/api/HVXDaemonMIGQueryInterfaceDelegate.h"
#include "platform/value/ValueDictionary.h"

namespace hvx::core {

// One request of the ID-status query endpoint as read from a peer's dictionary. The kind is the
// first of "service-cache-request", "cached-id-status-query", "id-status-query" and
// "set-id-status" whose value is the boolean true. Every other key is optional: a missing value,
// or one of another kind, reads as absent (strings), empty (lists), false or 0; elements of
// "destinations" that are not strings are left out and counted. Pure; any thread.
struct QueryRequest {
  HVXDaemonQueryRequestKind kind = HVXDaemonQueryRequestKind::serviceCache;
  std::optional<std::string> transactionID;
  std::optional<std::string> service;
  std::vector<std::string> destinations;
  size_t ignoredDestinations = 0;  // elements of "destinations" that were not strings
  bool isLumadeck = false;
  std::optional<std::string> destination;
  std::optional<int64_t> status;  // none when missing or not an integer in int64_t

  // The request in `body`; none when no kind key is true.
  static std::optional<QueryRequest> decode(const hvx::ValueDictionary& body);

  // The kind's key ("service-cache-request", ...).
  static std::string_view keyOf(HVXDaemonQueryRequestKind kind);
};

}  // namespace hvx::core
