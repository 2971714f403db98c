/*
 * Hands out connection-data blobs by token and keeps a delivery status beside them. The first
 * successful build for a token stores its blob, and later requests get that same blob until
 * removeData drops it together with the status. Without a token nothing is built, read, stored or
 * removed.
 */
#include "HVXAgent/globallink/connectiondata/StunConnectionDataController.h"

#include "HVXAgent/globallink/connectiondata/ConnectionDataBlob.h"
#include "platform/log/QLLog.h"

namespace hvx::globallink {
namespace {

// Calls refused for a missing token are logged under the second category, changes to blobs and
// statuses under the first.
constexpr hvx::LogHandle kStunConnectionDataLog = OSLogHandleForTransportCategory("GL");
constexpr hvx::LogHandle kStunConnectionDataLinkLog = OSLogHandleForTransportCategory("LC_GLOBALLINK");

}  // namespace

std::shared_ptr<HVXStunConnectionDataController> HVXStunConnectionDataController::create() {
  return std::make_shared<HVXStunConnectionDataController>();
}

std::optional<hvx::Data> HVXStunConnectionDataController::dataFromCandidatesToken(
    const std::vector<std::shared_ptr<HVXStunCandidate>>& candidates, const std::optional<std::string>& token) {
  if (!token) {
    QLLog(kStunConnectionDataLinkLog, "connection data failed due to invalid token.");
    return std::nullopt;
  }
  // A cached blob wins over the candidates passed in, so a changed list has no effect until
  // removeData is called for the token. Failed builds are not cached and are tried again on the
  // next call.
  if (auto cached = tokenToConnectionData_.find(*token); cached != tokenToConnectionData_.end()) return cached->second;
  std::optional<hvx::Data> blob = buildConnectionDataBlob(candidates);
  if (!blob) return std::nullopt;
  tokenToConnectionData_[*token] = *blob;
  // Decodes the header only for the log. A built blob holds at least one IPv4 address and one
  // candidate, so 2 + 6 + 4 = 12 bytes, and both indexes exist.
  const uint16_t header = static_cast<uint16_t>((*blob)[0] << 8 | (*blob)[1]);
  QLLog(kStunConnectionDataLog, "new connection data for %@ (V:%1d #IP:%d #CAN:%d LEN:%dB).", *token,
        static_cast<int>(header >> 13), static_cast<int>((header >> 6) & 0x1F), static_cast<int>(header & 0x3F),
        static_cast<int>(blob->size()));
  return blob;
}

std::optional<std::vector<std::shared_ptr<HVXStunCandidate>>> HVXStunConnectionDataController::candidatesFromDataToken(
    const hvx::Data& data, const std::optional<std::string>& token) {
  if (!token) {
    QLLog(kStunConnectionDataLinkLog, "read connection data failed due to invalid token.");
    return std::nullopt;
  }
  // The token only has to be present; it is not looked up, and the result is not cached.
  return readConnectionDataBlob(data);
}

uint64_t HVXStunConnectionDataController::deliveryStatus(const std::optional<std::string>& token) const {
  if (!token) return 0;
  auto found = tokenToDeliveryStatus_.find(*token);
  return found == tokenToDeliveryStatus_.end() ? 0 : found->second;
}

void HVXStunConnectionDataController::setDeliveryStatusStatus(const std::optional<std::string>& token,
                                                               uint64_t status) {
  if (!token) {
    QLLog(kStunConnectionDataLinkLog, "set connection data delivery status failed due to invalid token.");
    return;
  }
  const uint64_t old = deliveryStatus(token);
  // An unknown token reads as 0, so setting 0 for it returns here and stores no entry.
  if (old == status) return;
  tokenToDeliveryStatus_[*token] = status;
  QLLog(kStunConnectionDataLog, "set connection data delivery status for %@ (%lu->%lu).", *token,
        static_cast<unsigned long>(old), static_cast<unsigned long>(status));
}

void HVXStunConnectionDataController::removeData(const std::optional<std::string>& token) {
  if (!token) {
    QLLog(kStunConnectionDataLinkLog, "remove connection data failed due to invalid token.");
    return;
  }
  // Erasing a token that is not there does nothing, so repeated calls are harmless.
  tokenToConnectionData_.erase(*token);
  tokenToDeliveryStatus_.erase(*token);
  QLLog(kStunConnectionDataLog, "removed connection data for %@.", *token);
}

}  // namespace hvx::globallink
