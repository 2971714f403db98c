// Hands arbitrary socket-pair messages, as the other device could send them, to the companion
// connection's incoming dispatch: on the default paired device's connection and on a nearby
// device's, whose public-key envelopes a scripted encryption controller opens (bytes after
// "sealed:") or refuses. The first byte picks the connection kind
// and whether decryption fails; the rest is a list of messages, each a 2-byte big-endian length
// and that many bytes parsed with messageWithData. Nothing a peer sends may crash the dispatch.
#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string>

#include "HVXAgent/core/HVXDaemonPriorityQueueController.h"
#include "HVXAgent/encryption/api/HVXEncryptionController.h"
#include "HVXAgent/tunnel/api/HVXUTunController.h"
#include "HVXAgent/tunneldelivery/connection/HVXUTunConnection.h"
#include "HVXAgent/tunneldelivery/inert/InertUTunDeliveryController.h"
#include "platform/foundation/HVXDeviceProperties.h"
#include "platform/instances/Instances.h"
#include "platform/runtime/TestEngine.h"
#include "tests/HVXAgent/tunnel/fakes/RecordingUTunController.h"
#include "tests/HVXAgent/tunneldelivery/fakes/InlineEncryptionController.h"

namespace {

class IncomingFuzzEncryption final : public hvx::tunneldelivery::testing::InlineEncryptionController {
 public:
  std::optional<hvx::Data> encryptMessageDataToTokenTypeDeviceIDPriorityError(const hvx::Data& data,
                                                                              const std::optional<hvx::Data>&,
                                                                              int64_t*, const std::optional<std::string>&,
                                                                              int64_t, int64_t*) override {
    return data;
  }
  std::optional<hvx::Data> encryptMessageDataToTokenOtrTokenDeviceIDTypePriorityError(
      const hvx::Data& data, const std::optional<hvx::Data>&, const std::optional<std::string>&,
      const std::optional<std::string>&, int64_t*, int64_t, int64_t*) override {
    return data;
  }
  std::optional<hvx::Data> decryptMessageDataFromTokenTypeDeviceIDPriorityError(const hvx::Data& data,
                                                                                const std::optional<hvx::Data>&, int64_t,
                                                                                const std::optional<std::string>&,
                                                                                int64_t, int64_t* error) override {
    static const std::string prefix = "sealed:";
    if (fail || data.size() < prefix.size() || !std::equal(prefix.begin(), prefix.end(), data.begin())) {
      *error = 9;
      return std::nullopt;
    }
    return hvx::Data(data.begin() + static_cast<std::ptrdiff_t>(prefix.size()), data.end());
  }
  std::optional<hvx::Data> decryptMessageDataFromTokenOtrTokenDeviceIDTypePriorityError(
      const hvx::Data&, const std::optional<hvx::Data>&, const std::optional<std::string>&,
      const std::optional<std::string>&, int64_t, int64_t, int64_t* error) override {
    *error = 9;
    return std::nullopt;
  }
  bool fail = false;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  platform::TestEngine engine;
  auto queues = hvx::core::HVXDaemonPriorityQueueController::create();
  hvx::Instances::installForTesting<::HVXDaemonPriorityQueueController>(queues);
  hvx::Instances::installForTesting<::HVXUTunDeliveryController>(
      std::make_shared<hvx::tunneldelivery::InertUTunDeliveryController>());
  // A tunnel that never answers an open: an acknowledgement re-enables the connection, which then
  // asks for a socket that does not come.
  hvx::Instances::installForTesting<::HVXUTunController>(std::make_shared<hvx::tunnel::testing::RecordingUTunController>());
  auto encryption = std::make_shared<IncomingFuzzEncryption>();
  encryption->fail = (data[0] & 0x02) != 0;
  hvx::Instances::installForTesting<::HVXEncryptionController>(encryption);

  const bool nearby = (data[0] & 0x01) != 0;
  auto incoming = std::make_shared<HVXUTunPeerServiceMap>();
  auto outgoing = std::make_shared<HVXUTunPeerServiceMap>();
  auto connection = hvx::tunneldelivery::HVXUTunConnection::
      initWithIdentifierSocketPriorityBtUUIDUniqueIDIncomingServiceMapOutgoingServiceMapIsCloudEnabled(
          "fuzz-Default", 200, nearby ? std::optional<std::string>("B1B2B3B4-0000-0000-0000-000000000001") : std::nullopt,
          nearby ? std::string("nearby-device") : std::string(HVXDeviceDefaultPairedDeviceUniqueID), incoming, outgoing,
          false);
  const platform::Queue queue = queues->queueForPriority(200);
  size_t offset = 1;
  while (offset + 2 <= size) {
    const size_t length = std::min<size_t>((size_t{data[offset]} << 8) | data[offset + 1], size - offset - 2);
    offset += 2;
    auto message = HVXSocketPairMessage::messageWithData(std::span<const uint8_t>(data + offset, length));
    offset += length;
    if (!message) continue;
    queue.async([connection, message] { connection->_processIncomingDataMessage(message); });
    engine.runReady();
  }
  connection.reset();
  engine.runReady();
  hvx::Instances::resetForTesting();
  return 0;
}
