#pragma once

#include <memory>
#include <optional>
#include <string>

#include "HVXAgent/pairing/api/HVXClientChannel.h"
#include "platform/netagent/NetworkAgentMessages.h"
#include "platform/nexus/FrameChannel.h"
#include "platform/nexus/FrameProtocol.h"
#include "platform/nexus/NexusController.h"

namespace hvx::pairing {

// The channel: its flags, the kernel channel of transport-thread mode and the platform channel
// of protocol-handler mode are read and written on the transport thread only (the manager fills
// them before handing the channel out, and its teardown runs there too).
class HVXClientChannel final : public ::HVXClientChannel, public std::enable_shared_from_this<HVXClientChannel> {
 public:
  static std::shared_ptr<HVXClientChannel> create() { return std::make_shared<HVXClientChannel>(); }
  // Detaches and frees the protocol record and closes the platform channel it still holds.
  ~HVXClientChannel() override;

  bool writePacketBufferMetaDataMetadataSizeMoreComing(const HVXLinkPacketBuffer* packetBuffer,
                                                       const uint8_t* metadata, uint32_t metadataSize,
                                                       bool moreComing) override;
  bool writeDatagramDatagramSizeMetaDataMetadataSize(const uint8_t* datagram, uint32_t datagramSize,
                                                     const uint8_t* metadata, uint32_t metadataSize) override;
  void setWriteHandler(HVXClientChannelWriteHandler handler) override;
  void connectWithTransportThread() override;
  void connectWithProtocoHandler() override;
  void invalidate() override;

  HVXClientChannelUUID uuid() const override { return uuid_; }
  void setUUID(const HVXClientChannelUUID& uuid) override { uuid_ = uuid; }
  HVXClientChannelReadHandler readHandler() const override { return readHandler_; }
  void setReadHandler(HVXClientChannelReadHandler handler) override { readHandler_ = std::move(handler); }
  HVXClientChannelWriteHandler writeHandler() const override { return writeHandler_; }
  HVXClientChannelPacketBufferHandler packetBufferHandler() const override { return packetBufferHandler_; }
  void setPacketBufferHandler(HVXClientChannelPacketBufferHandler handler) override {
    packetBufferHandler_ = std::move(handler);
  }
  bool hasMetadata() const override { return hasMetadata_; }
  bool closed() const override { return closed_; }
  int64_t transportType() const override { return transportType_; }
  std::string description() const override;

  // The manager's side.
  bool clientReady() const { return clientReady_; }
  void setClientReady(bool ready) { clientReady_ = ready; }
  void setHasMetadata(bool on) { hasMetadata_ = on; }
  void setTransportType(int64_t type) { transportType_ = type; }
  void setClosed() { closed_ = true; }
  const std::optional<platform::NetworkAgentClientPath>& path() const { return path_; }
  void setPath(platform::NetworkAgentClientPath path) { path_ = std::move(path); }
  const platform::NexusUUID& flowID() const { return flowID_; }
  void setFlowID(const platform::NexusUUID& flowID) { flowID_ = flowID; }
  const platform::NexusUUID& nexusInstance() const { return nexusInstance_; }
  void setNexusInstance(const platform::NexusUUID& instance) { nexusInstance_ = instance; }
  platform::NexusChannel* osChannel() const { return osChannel_.get(); }
  // Takes the kernel channel; its transmit ring becomes osChannelTXRing. Null clears both.
  void setOsChannel(std::unique_ptr<platform::NexusChannel> channel);
  const std::optional<platform::NexusChannelAttributes>& osChannelAttributes() const { return osChannelAttributes_; }
  void setOsChannelAttributes(std::optional<platform::NexusChannelAttributes> attributes) {
    osChannelAttributes_ = attributes;
  }
  platform::TransmitSlotRing* osChannelTXRing() const { return osChannelTXRing_; }
  bool osChannelNeedSync() const { return osChannelNeedSync_; }
  // Hands the transmit ring's waiting slots to the socket again; true while some still wait.
  // The socket's write readiness calls it: slots a full socket refused go once it drains.
  bool resendWaitingTransmitSlots();

  // Protocol-handler mode: the platform channel, and the protocol record attached to it that the
  // channel owns from a successful connect on.
  const std::shared_ptr<platform::FrameChannel>& nwChannel() const { return nwChannel_; }
  void setNwChannel(std::shared_ptr<platform::FrameChannel> channel) { nwChannel_ = std::move(channel); }
  platform::FrameProtocolRecord* clientProtocol() const { return clientProtocol_.get(); }
  void setClientProtocol(std::unique_ptr<platform::FrameProtocolRecord> protocol) {
    clientProtocol_ = std::move(protocol);
  }

 private:
  void syncTransmitRing();

  std::string destination_;
  HVXClientChannelUUID uuid_{};
  HVXClientChannelReadHandler readHandler_;
  HVXClientChannelPacketBufferHandler packetBufferHandler_;
  HVXClientChannelWriteHandler writeHandler_;
  bool hasMetadata_ = false;
  std::optional<platform::NetworkAgentClientPath> path_;
  bool clientReady_ = false;
  bool closed_ = false;
  bool osChannelNeedSync_ = false;
  std::unique_ptr<platform::NexusChannel> osChannel_;
  platform::TransmitSlotRing* osChannelTXRing_ = nullptr;
  platform::NexusUUID flowID_{};
  int64_t transportType_ = 0;
  platform::NexusUUID nexusInstance_{};
  std::optional<platform::NexusChannelAttributes> osChannelAttributes_;
  std::unique_ptr<platform::FrameProtocolRecord> clientProtocol_;
  std::shared_ptr<platform::FrameChannel> nwChannel_;
};

}  // namespace hvx::pairing
