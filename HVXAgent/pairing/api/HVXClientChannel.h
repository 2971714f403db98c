#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "HVXAgent/pairing/api/HVXClientChannelData.h"
#include "platform/error/HVXError.h"
#include "platform/foundation/HVXLinkPacketBuffer.h"

// A client's identifier as the network agent received it; the key of its channel.
using HVXClientChannelUUID = std::array<uint8_t, 16>;

// Protocol-handler mode's receive callback: datagram, its length, metadata or none, its
// length, the closing error or none.
using HVXClientChannelReadHandler = std::function<bool(const uint8_t* datagram, uint32_t datagramSize,
                                                       const uint8_t* metadata, uint32_t metadataSize,
                                                       const std::optional<HVXError>& error)>;
// Transport-thread mode's receive callback: a packet buffer the callback takes over (none with
// the closing error), the metadata bytes inside it or none, their length, the closing error.
using HVXClientChannelPacketBufferHandler = std::function<bool(HVXLinkPacketBuffer* packetBuffer,
                                                               const uint8_t* metadata, uint32_t metadataSize,
                                                               const std::optional<HVXError>& error)>;
using HVXClientChannelWriteHandler = std::function<void()>;

// A datagram channel between the daemon and one client process (docs/formats.md, "Client data
// channels"). In transport-thread mode every write, handler change and callback runs on the
// transport thread.
class HVXClientChannel {
 public:
  virtual ~HVXClientChannel() = default;

  // A channel no client is bound to: not client-ready, so every write answers NO. Null when the
  // channel manager is unavailable.
  static std::shared_ptr<HVXClientChannel> init();

  // NO: keep the packet and retry when the write handler runs. YES: consumed (written, or
  // dropped because it can never fit). The caller keeps its buffer.
  virtual bool writePacketBufferMetaDataMetadataSizeMoreComing(const HVXLinkPacketBuffer* packetBuffer,
                                                               const uint8_t* metadata, uint32_t metadataSize,
                                                               bool moreComing) = 0;
  virtual bool writeDatagramDatagramSizeMetaDataMetadataSize(const uint8_t* datagram, uint32_t datagramSize,
                                                             const uint8_t* metadata, uint32_t metadataSize) = 0;
  virtual void setWriteHandler(HVXClientChannelWriteHandler handler) = 0;
  virtual void connectWithTransportThread() = 0;
  virtual void connectWithProtocoHandler() = 0;
  virtual void invalidate() = 0;

  bool readDatagramDatagramSizeMetaDataMetadataSize(uint8_t*, uint32_t, uint8_t*, uint32_t) { return true; }
  bool writable() const { return true; }
  void suspendRead() {}
  void resumeRead() {}

  virtual HVXClientChannelUUID uuid() const = 0;
  virtual void setUUID(const HVXClientChannelUUID& uuid) = 0;
  virtual HVXClientChannelReadHandler readHandler() const = 0;
  virtual void setReadHandler(HVXClientChannelReadHandler handler) = 0;
  virtual HVXClientChannelWriteHandler writeHandler() const = 0;
  virtual HVXClientChannelPacketBufferHandler packetBufferHandler() const = 0;
  virtual void setPacketBufferHandler(HVXClientChannelPacketBufferHandler handler) = 0;
  virtual bool hasMetadata() const = 0;
  virtual bool closed() const = 0;
  virtual int64_t transportType() const = 0;

  // The owner's cache; the channel never reads it. Null until set (a channel of the manager
  // starts with an empty one).
  using CachedData = std::vector<std::shared_ptr<HVXClientChannelData>>;
  std::shared_ptr<CachedData> cachedDataForClient() const { return cachedDataForClient_; }
  void setCachedDataForClient(std::shared_ptr<CachedData> cache) { cachedDataForClient_ = std::move(cache); }
  int32_t excessiveCachingReportCounter() const { return excessiveCachingReportCounter_; }
  void setExcessiveCachingReportCounter(int32_t value) { excessiveCachingReportCounter_ = value; }
  int32_t excessiveCachingCount() const { return excessiveCachingCount_; }
  void setExcessiveCachingCount(int32_t value) { excessiveCachingCount_ = value; }
  bool verboseFunctionalLogging() const { return verboseFunctionalLogging_; }
  void setVerboseFunctionalLogging(bool on) { verboseFunctionalLogging_ = on; }
  bool verbosePerformanceLogging() const { return verbosePerformanceLogging_; }
  void setVerbosePerformanceLogging(bool on) { verbosePerformanceLogging_ = on; }

  virtual std::string description() const = 0;

 private:
  std::shared_ptr<CachedData> cachedDataForClient_;
  int32_t excessiveCachingReportCounter_ = 0;
  int32_t excessiveCachingCount_ = 0;
  bool verboseFunctionalLogging_ = false;
  bool verbosePerformanceLogging_ = false;
};
