// Feeds datagrams to the loopback conferencing engine (after a byte naming the sender): the
// readers refuse what is not exactly
// their layout, and an engine with a call starting towards one peer takes input from anywhere
// without a crash, starting or stopping that call only for what that peer may send.
#include <arpa/inet.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>

#include "platform/conference/ConfluoWire.h"
#include "platform/conference/LoopbackConfluo.h"
#include "platform/runtime/Random.h"
#include "platform/runtime/TestEngine.h"

namespace {

constexpr uint16_t kConfluoFuzzPeerPort = 40000;
constexpr uint32_t kConfluoFuzzPeerCall = 0x01020304;

class ConfluoFuzzDelegate final : public ConfluoDelegate {
 public:
  void conferenceDidStartSessionWithUserInfo(Confluo&, bool, const ConfluoUserInfo&) override { ++starts; }
  void conferenceDidStopWithCallIDError(Confluo&, uint32_t, const std::optional<HVXError>&) override { ++stops; }
  int starts = 0;
  int stops = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> bytes(data, size);
  if (const std::optional<platform::conference::ConfluoDatagram> datagram = platform::conference::decodeConfluoDatagram(bytes)) {
    if (platform::conference::encodeConfluoDatagram(*datagram) != hvx::Data(bytes.begin(), bytes.end())) std::abort();
  }
  if (const std::optional<platform::conference::ConfluoEndpoint> endpoint =
          platform::conference::decodeConfluoConnectionBlob(bytes)) {
    if ((endpoint->address >> 24) != 127 || platform::conference::encodeConfluoConnectionBlob(*endpoint) !=
                                                hvx::Data(bytes.begin(), bytes.end()))
      std::abort();
  }

  platform::TestEngine engine;
  // A fixed seed gives the call a fixed ID (the seeds name it), so datagrams can reach it.
  platform::Random::seedForTesting(1);
  std::shared_ptr<platform::conference::LoopbackConfluo> confluo = platform::conference::LoopbackConfluo::create();
  if (!confluo) return 0;
  auto delegate = std::make_shared<ConfluoFuzzDelegate>();
  confluo->setDelegate(delegate);
  const uint32_t call = confluo->initializeNewCall();
  hvx::ValueDictionary invite;
  invite.set("confluo-connection-blob", hvx::Value(platform::conference::encodeConfluoConnectionBlob(
                                            {INADDR_LOOPBACK, kConfluoFuzzPeerPort, kConfluoFuzzPeerCall})));
  std::optional<HVXError> error;
  if (!confluo->startConnectionWithCallID(call, invite, true, std::nullopt, false, VQCapabilities{}, &error)) std::abort();
  // The input's first byte picks the sender (bit 0: the peer, else another port); the rest is the
  // datagram.
  if (size == 0) return 0;
  const uint16_t fromPort = (data[0] & 1) ? kConfluoFuzzPeerPort : kConfluoFuzzPeerPort + 1;
  confluo->receiveDatagramForTesting(bytes.subspan(1), INADDR_LOOPBACK, fromPort);
  engine.runReady();
  if (fromPort != kConfluoFuzzPeerPort && (delegate->starts != 0 || delegate->stops != 0)) std::abort();
  if (delegate->starts > 1 || delegate->stops > 1) std::abort();
  return 0;
}
