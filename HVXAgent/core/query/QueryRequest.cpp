/*
 * Turns a peer's loosely typed dictionary into a QueryRequest. decode first settles the kind by
 * probing the flag keys that keyOf names, and gives up before reading anything else when none is
 * true. The remaining fields are then read independently, whatever the kind, so the caller must
 * check that those its kind needs are present.
 */
#include "HVXAgent/core/query/QueryRequest.h"

#include "HVXAgent/core/query/QueryKeys.h"
#include "platform/ipc/QLBraskDictionary.h"

namespace hvx::core {

namespace {

// Probe order decides ties: a body in which both "cached-id-status-query" and "id-status-query"
// are true decodes as cachedIDStatus. A kind left out of this list could not be decoded.
constexpr HVXDaemonQueryRequestKind kKindsInOrder[] = {
    HVXDaemonQueryRequestKind::serviceCache,
    HVXDaemonQueryRequestKind::cachedIDStatus,
    HVXDaemonQueryRequestKind::idStatus,
    HVXDaemonQueryRequestKind::setIDStatus,
};

}  // namespace

std::string_view QueryRequest::keyOf(HVXDaemonQueryRequestKind kind) {
  switch (kind) {
    case HVXDaemonQueryRequestKind::serviceCache: return query_keys::kServiceCacheRequest;
    case HVXDaemonQueryRequestKind::cachedIDStatus: return query_keys::kCachedIDStatusQuery;
    case HVXDaemonQueryRequestKind::idStatus: return query_keys::kIDStatusQuery;
    case HVXDaemonQueryRequestKind::setIDStatus: return query_keys::kSetIDStatus;
  }
  return {};
}

std::optional<QueryRequest> QueryRequest::decode(const hvx::ValueDictionary& body) {
  std::optional<HVXDaemonQueryRequestKind> kind;
  for (HVXDaemonQueryRequestKind candidate : kKindsInOrder) {
    if (QLGetBraskBoolFromDictionary(body, keyOf(candidate))) {
      kind = candidate;
      break;
    }
  }
  if (!kind) return std::nullopt;

  QueryRequest request;
  request.kind = *kind;
  request.transactionID = QLGetBraskStringFromDictionary(body, query_keys::kTransactionID);
  request.service = QLGetBraskStringFromDictionary(body, query_keys::kService);
  if (std::optional<hvx::Value::Array> destinations = QLGetBraskArrayFromDictionary(body, query_keys::kDestinations)) {
    for (const hvx::Value& item : *destinations) {
      if (const std::string* uri = item.stringValue()) {
        request.destinations.push_back(*uri);
      } else {
        ++request.ignoredDestinations;
      }
    }
  }
  request.isLumadeck = QLGetBraskBoolFromDictionary(body, query_keys::kIsLumadeck);
  request.destination = QLGetBraskStringFromDictionary(body, query_keys::kDestination);
  // A status of 0 stays distinct from a missing one, which leaves the optional empty.
  if (const hvx::Value* status = body.find(query_keys::kStatus)) request.status = status->as<int64_t>();
  return request;
}

}  // namespace hvx::core
