#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "platform/foundation/HVXLinkPacketBuffer.h"

// One packet, with its metadata, that a channel's owner keeps while the channel cannot take it.
// It holds its own copy: with a packet, a new link packet buffer holding the packet's bytes with
// the metadata right behind them; without, a copy of the metadata bytes.
class HVXClientChannelData {
 public:
  // Null when the packet and its metadata do not fit into one packet buffer (the copy would
  // run past its end) or the packet's length is negative. The caller keeps `packetBuffer`.
  static std::shared_ptr<HVXClientChannelData> initWithPacketBufferMetadataMetadataSize(
      const HVXLinkPacketBuffer* packetBuffer, const uint8_t* metadata, uint32_t metadataSize);

  HVXLinkPacketBuffer* packetBuffer() const { return packetBuffer_.get(); }
  const uint8_t* metadata() const { return metadata_; }
  uint32_t metadataSize() const { return metadataSize_; }

 private:
  HVXClientChannelData() = default;

  hvx::LinkPacketBufferPtr packetBuffer_;
  const uint8_t* metadata_ = nullptr;
  uint32_t metadataSize_ = 0;
  std::vector<uint8_t> metadataData_;
};
