#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/instances/SharedInstance.h"
#include "platform/value/Data.h"

class HVXStunCandidate;

// The one process-wide keeper of connection data: turns a global link's direct local
// candidates into the blob sent to its peer, turns a peer's blob back into remote candidates,
// and keeps per peer token the blob last made and its delivery status. Transport thread, one
// call at a time. halvixd installs its factory.
class HVXStunConnectionDataController : public hvx::SharedInstance<HVXStunConnectionDataController> {
 public:
  virtual ~HVXStunConnectionDataController() = default;

  // The token's cached blob when it has one (whatever the candidates are now); else a new blob
  // of the candidates, cached under the token. None, caching nothing, without a token or when
  // no blob can be made (no direct candidate with an address, 32 addresses or 64 candidates).
  virtual std::optional<hvx::Data> dataFromCandidatesToken(
      const std::vector<std::shared_ptr<HVXStunCandidate>>& candidates, const std::optional<std::string>& token) = 0;
  // The remote candidates of a peer's blob; entries that name no address, an unknown type or a
  // zero address or port are left out. None without a token or when the blob's length does not
  // match its contents.
  virtual std::optional<std::vector<std::shared_ptr<HVXStunCandidate>>> candidatesFromDataToken(
      const hvx::Data& data, const std::optional<std::string>& token) = 0;
  // The stored status; 0 for none or no token.
  virtual uint64_t deliveryStatus(const std::optional<std::string>& token) const = 0;
  // Stores a changed status (logged); nothing without a token.
  virtual void setDeliveryStatusStatus(const std::optional<std::string>& token, uint64_t status) = 0;
  // Drops the token's blob and status.
  virtual void removeData(const std::optional<std::string>& token) = 0;
};
