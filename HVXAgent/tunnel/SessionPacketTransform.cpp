/*
 * Adapts the tunnel's SRTP functions to the session transform interface. The maker hands out a
 * separate transform per call, each owning its own cipher state, so sessions share nothing.
 * setUp() has to come before the first packet, as it prepares the state both directions use.
 */
#include "HVXAgent/tunnel/SessionPacketTransform.h"

#include "HVXAgent/tunnel/packets/HVXSRTP.h"

namespace hvx::tunnel {

namespace {

class SessionPacketTransformOverSRTP final : public HVXSessionPacketTransform {
 public:
  // Runs even when setUp() was never called; destroying a state without ciphers is harmless.
  ~SessionPacketTransformOverSRTP() override { HVXSRTPDestroy(&state_); }

  int32_t setUp(std::span<const uint8_t> keyMaterial, bool initiator, uint32_t sendSSRC, uint16_t sendStartSequence,
                uint32_t receiveSSRC, uint16_t receiveStartSequence, bool peerAboveVersion1) override {
    return HVXSRTPSetup(&state_, keyMaterial.data(), keyMaterial.size(), initiator ? 1 : 0, sendSSRC,
                        sendStartSequence, receiveSSRC, receiveStartSequence, peerAboveVersion1 ? 1 : 0);
  }
  int32_t transformSend(uint16_t sequence, std::span<uint8_t> bytes) override {
    // Sending and receiving use the same call, since in counter mode applying the same key stream
    // twice restores the data. They differ only in the half of the state used.
    return HVXSRTPTransformPacket(&state_.send, sequence, bytes.data(), bytes.size());
  }
  int32_t transformReceive(uint16_t sequence, std::span<uint8_t> bytes) override {
    return HVXSRTPTransformPacket(&state_.receive, sequence, bytes.data(), bytes.size());
  }

 private:
  HVXSRTPEncryptionState state_;
};

class SessionPacketTransformsOverSRTP final : public HVXSessionPacketTransforms {
 public:
  std::unique_ptr<HVXSessionPacketTransform> makeTransform() override {
    return std::make_unique<SessionPacketTransformOverSRTP>();
  }
};

}  // namespace

std::shared_ptr<HVXSessionPacketTransforms> makeSessionPacketTransforms() {
  return std::make_shared<SessionPacketTransformsOverSRTP>();
}

}  // namespace hvx::tunnel
