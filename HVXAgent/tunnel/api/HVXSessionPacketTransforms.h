#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "platform/instances/SharedInstance.h"

// The packet transform of a legacy real-time session, both directions, as the sessions reach it
// (the tunnel's counter-mode transform, docs/formats.md "Packet transform"). One object per
// session, used from one queue.
class HVXSessionPacketTransform {
 public:
  // The results of the transform (0 success; 1 not set up; 2 the rollover counter is spent;
  // other values transform errors).
  static constexpr int32_t kOK = 0;

  virtual ~HVXSessionPacketTransform() = default;
  // Both directions from the 60 bytes of combined key material → 0 on success.
  virtual int32_t setUp(std::span<const uint8_t> keyMaterial, bool initiator, uint32_t sendSSRC,
                        uint16_t sendStartSequence, uint32_t receiveSSRC, uint16_t receiveStartSequence,
                        bool peerAboveVersion1) = 0;
  // In place; any result but 0 leaves the bytes unchanged.
  virtual int32_t transformSend(uint16_t sequence, std::span<uint8_t> bytes) = 0;
  virtual int32_t transformReceive(uint16_t sequence, std::span<uint8_t> bytes) = 0;
};

// Makes the transforms; the tunnel installs it. Absent in a process without the tunnel, where
// legacy sessions cannot encrypt.
class HVXSessionPacketTransforms : public hvx::SharedInstance<HVXSessionPacketTransforms> {
 public:
  virtual ~HVXSessionPacketTransforms() = default;
  virtual std::unique_ptr<HVXSessionPacketTransform> makeTransform() = 0;
};
