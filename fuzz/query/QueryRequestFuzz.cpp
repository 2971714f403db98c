// Feeds binary property lists to the ID-status query endpoint's request reading, as a peer's
// request body arrives. Whatever decodes must keep only string destinations, account for every
// element it left out, and print for the log without a handle in clear.
#include <cstdlib>
#include <span>

#include "HVXAgent/core/api/HVXDaemonSelfAlias.h"
#include "HVXAgent/core/query/QueryLogRedaction.h"
#include "HVXAgent/core/query/QueryRequest.h"
#include "platform/plist/BinaryPlistReader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  hvx::PlistDecodeResult decoded = hvx::BinaryPlistReader::decode(std::span<const uint8_t>(data, size));
  if (!decoded) return 0;
  const hvx::ValueDictionary* body = decoded.value->dictionaryValue();
  if (!body) return 0;
  std::optional<hvx::core::QueryRequest> request = hvx::core::QueryRequest::decode(*body);
  (void)hvx::core::redactedQueryDescription(*decoded.value);
  if (!request) return 0;
  const hvx::Value* destinations = body->find("destinations");
  const hvx::Value::Array* items = destinations ? destinations->arrayValue() : nullptr;
  const size_t listed = items ? items->size() : 0;
  if (request->destinations.size() + request->ignoredDestinations != listed) std::abort();
  if (HVXDaemonURIsResolvingSelfAlias(request->destinations, nullptr).size() > request->destinations.size()) {
    std::abort();
  }
  if (HVXDaemonURIsReplacingSelfAlias(request->destinations, "tel:+1").size() != request->destinations.size()) {
    std::abort();
  }
  return 0;
}
