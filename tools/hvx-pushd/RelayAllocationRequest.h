#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/value/Data.h"
#include "platform/value/ValueDictionary.h"

namespace hvx::pushd {

// Status codes of the relay service's status pushes (command 255, "s").
struct RelayAllocationStatus {
  static constexpr int64_t kServerInternalError = 5001;
  static constexpr int64_t kBadRequest = 5003;
  static constexpr int64_t kMissingRequiredKey = 5008;
  static constexpr int64_t kBadSessionToken = 5041;
  static constexpr int64_t kExpiredSessionToken = 5042;
};

// What an allocation request's body names (docs/formats.md, "Relay service"). Pure.
struct RelayAllocationRequest {
  hvx::Data requestID;  // "U", 16 bytes
  hvx::Data sessionID;  // "qids", 16 bytes
  std::vector<hvx::Data> recipients;  // the "t" of each "dtl" entry, each token once, in order
  std::string appID;  // "qai"
  // "txip", "txst" and "txs" of an existing allocation, all three or none.
  struct Existing {
    hvx::Data address;
    hvx::Data token;
    hvx::Data signature;
  };
  std::optional<Existing> existing;
};

struct RelayAllocationReading {
  std::optional<RelayAllocationRequest> request;
  int64_t status = 0;  // why there is no request
  std::string reason;
  // The recipients' tokens that could be read, for the status pushes of a refused request.
  std::vector<hvx::Data> recipients;
};

// Reads a body: the seven required keys "U", "qids", "dtl", "qv", "txpv", "sP" and "qai" must
// be there (else kMissingRequiredKey) and of their kinds ("U" and "qids" 16 bytes, "dtl" a
// non-empty array of dictionaries each with data "t"; else kBadRequest); "txip", "txst" and "txs"
// come together or not at all.
RelayAllocationReading readRelayAllocationRequest(const hvx::ValueDictionary& body);

}  // namespace hvx::pushd
