/*
 * Copies a packet and its metadata into storage the new object owns, so later changes to the
 * caller's buffers do not reach it.
 */
#include "HVXAgent/pairing/api/HVXClientChannelData.h"

#include <cstring>

std::shared_ptr<HVXClientChannelData> HVXClientChannelData::initWithPacketBufferMetadataMetadataSize(
    const HVXLinkPacketBuffer* packetBuffer, const uint8_t* metadata, uint32_t metadataSize) {
  if (metadataSize > 0 && !metadata) return nullptr;
  std::shared_ptr<HVXClientChannelData> data(new HVXClientChannelData());
  data->metadataSize_ = metadataSize;
  if (packetBuffer) {
    if (packetBuffer->length < 0) return nullptr;
    const auto packetBytes = static_cast<uint64_t>(packetBuffer->length);
    hvx::LinkPacketBufferPtr copy(HVXLinkPacketBufferCreateWithStart(0));
    // Checked before any byte is copied: with a capacity of 2048, a 2000-byte packet fits with 48
    // bytes of metadata but not with 49. The 64-bit sum cannot wrap.
    if (!copy || packetBytes > packetBuffer->capacity || packetBytes + metadataSize > copy->capacity) return nullptr;
    if (packetBytes > 0) std::memcpy(copy->data, packetBuffer->data, packetBytes);
    if (metadataSize > 0) std::memcpy(copy->data + packetBytes, metadata, metadataSize);
    // The length counts the packet alone; the metadata behind it is reached through its own
    // pointer and size.
    copy->length = packetBuffer->length;
    data->metadata_ = metadataSize > 0 ? copy->data + packetBytes : nullptr;
    data->packetBuffer_ = std::move(copy);
  } else {
    data->metadataData_.assign(metadata, metadata + metadataSize);
    data->metadata_ = metadataSize > 0 ? data->metadataData_.data() : nullptr;
  }
  return data;
}
