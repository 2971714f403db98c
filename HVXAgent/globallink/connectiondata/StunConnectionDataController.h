/*
 * Declares a controller whose state is two maps keyed by token, one of finished blobs and one of
 * delivery statuses. No method takes a lock, so calls on one controller must not overlap when one
 * of them may change a map.
 */
#pragma once

#include <map>
#include <memory>
#include <string>

#include "HVXAgent/globallink/api/HVXStunConnectionDataController.h"

namespace hvx::globallink {

// The connection-data controller halvixd installs: blobs by ConnectionDataBlob, cached per
// token until removeData.
class HVXStunConnectionDataController : public ::HVXStunConnectionDataController {
 public:
  static std::shared_ptr<HVXStunConnectionDataController> create();

  std::optional<hvx::Data> dataFromCandidatesToken(const std::vector<std::shared_ptr<HVXStunCandidate>>& candidates,
                                                   const std::optional<std::string>& token) override;
  std::optional<std::vector<std::shared_ptr<HVXStunCandidate>>> candidatesFromDataToken(
      const hvx::Data& data, const std::optional<std::string>& token) override;
  uint64_t deliveryStatus(const std::optional<std::string>& token) const override;
  void setDeliveryStatusStatus(const std::optional<std::string>& token, uint64_t status) override;
  void removeData(const std::optional<std::string>& token) override;

 private:
  std::map<std::string, hvx::Data> tokenToConnectionData_;
  // Independent of the blob map: a status can be set for a token without a blob, and building a
  // blob sets none.
  std::map<std::string, uint64_t> tokenToDeliveryStatus_;
};

}  // namespace hvx::globallink
