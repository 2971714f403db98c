#pragma once

#include <sys/types.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/runtime/ReadSource.h"
#include "platform/vif/VirtualInterface.h"

namespace platform {

// What a TUN device and a packet pipe share: one descriptor that carries one packet per read and
// per write, read automatically through a ReadSource. Subclasses make the descriptor and keep the
// interface's configuration.
class DescriptorVirtualInterface : public VirtualInterface {
 public:
  ~DescriptorVirtualInterface() override;

  const std::string& name() const override { return name_; }
  bool startReading(Queue queue, PacketHandler handler, std::string* error = nullptr) override;
  void setReading(bool on) override;
  int writePacket(std::span<const uint8_t> packet) override;
  void invalidate() override;
  bool isValid() const override;

  int duplicateSocket() override;
  void setIPPayloadHandler(IPPayloadHandler handler) override;
  void setMultipleIPPayloadHandler(MultipleIPPayloadHandler handler) override;
  int readIPPayloads() override;
  int readMultipleIPPayloads(uint32_t limit) override;
  int setChannelEnabled(bool enabled) override;
  int copyChannelUUID(NexusUUID* uuid) override;
  std::shared_ptr<VirtualInterfaceChannel> createChannel(const NexusUUID& uuid, int* error) override;

  static constexpr int kMaxPacketsPerTurn = 64;

 protected:
  DescriptorVirtualInterface(std::string name, hvx::UniqueFd fd, ChannelFault channelFault = ChannelFault::none);

  // One packet into `buffer` → its length (longer than `size` when the packet did not fit and
  // was cut), 0 for an empty packet, -1 with errno. Non-blocking.
  virtual ssize_t readPacket(uint8_t* buffer, size_t size) = 0;
  // One packet out → the bytes written or -1 with errno. Non-blocking.
  virtual ssize_t sendPacket(const uint8_t* packet, size_t size) = 0;
  // After a read of 0: true when the other side has gone (nothing will come again).
  virtual bool otherSideClosed() { return false; }
  // The descriptor closes: the subclass drops what depends on it. Called once, under the lock.
  virtual void willClose() {}

  // The descriptor while valid, else -1; hold `mutex()` while using it.
  int fd() const { return fd_.get(); }
  std::mutex& mutex() const { return mutex_; }

 private:
  void readAvailablePackets();
  // One packet into `buffer` under the lock → its length, 0 when nothing waits, -1 with errno.
  ssize_t readOnePacketLocked(uint8_t* buffer, size_t size);
  bool payloadOf(const uint8_t* packet, size_t length, IPPayload* payload) const;
  void stopReadingAfterError(const std::string& why);

  const std::string name_;
  mutable std::mutex mutex_;
  hvx::UniqueFd fd_;
  std::unique_ptr<ReadSource> source_;  // on the handler's queue
  std::shared_ptr<PacketHandler> handler_;  // shared with a running read turn, which it outlives
  std::shared_ptr<std::vector<uint8_t>> readBuffer_;  // likewise: the packet lent to a handler
  std::shared_ptr<int> lifetime_ = std::make_shared<int>(0);  // lets a read turn notice its end

  // The tunnel's reads: the transport thread's.
  IPPayloadHandler ipPayloadHandler_;
  MultipleIPPayloadHandler multipleIPPayloadHandler_;
  std::vector<uint8_t> ipReadBuffer_;
  std::vector<uint8_t> batchArena_;
  std::vector<std::pair<size_t, size_t>> batchPackets_;  // offset and length in batchArena_
  std::vector<IPPayload> batchPayloads_;
  bool channelEnabled_ = false;
  NexusUUID channelUUID_{};
};

}  // namespace platform
