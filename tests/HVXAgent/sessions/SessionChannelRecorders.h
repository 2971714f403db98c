#pragma once

#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "HVXAgent/pairing/api/HVXClientChannel.h"
#include "HVXAgent/pairing/api/HVXClientChannelManager.h"
#include "HVXAgent/tunnel/api/HVXUTunController.h"
#include "platform/runtime/Queue.h"
#include "tests/HVXAgent/links/fakes/QuietLinkManager.h"
#include "tests/HVXAgent/tunnel/fakes/RecordingUTunController.h"

namespace hvx::sessions::testing {

using ChannelBytes = std::vector<uint8_t>;

// Copies the bytes into a new packet buffer that the returned pointer owns. The bytes must fit the
// buffer, as the size is not checked here. An empty vector skips the copy, because its data
// pointer may be null and memcpy must not be given null even for zero bytes.
inline hvx::LinkPacketBufferPtr channelPacketOf(const ChannelBytes& bytes) {
  hvx::LinkPacketBufferPtr buffer(HVXLinkPacketBufferCreateWithStart(0));
  if (!bytes.empty()) std::memcpy(buffer->data, bytes.data(), bytes.size());
  buffer->length = static_cast<int64_t>(bytes.size());
  return buffer;
}

// The tunnel controller of the channel tests: the recording one, its socket opens kept for the
// test to answer.
using ChannelRecordingTunnel = hvx::tunnel::testing::RecordingUTunController;

// A session's link manager that records its global-link sends, its key-exchange data and the
// link commands of its client's metadata, and answers the cellular signal as the test sets it.
// Transport thread, like the calls it stands in for.
class SessionRecordingLinks final : public hvx::links::testing::QuietLinkManager {
 public:
  // One send to the global link. The bytes are a copy, since the packet buffer itself is gone when
  // the call returns.
  struct Sent {
    std::string sessionID;
    ChannelBytes bytes;
    int8_t linkID = 0;
    uint16_t trafficClass = 0;
  };
  struct Drop {
    int8_t linkID = 0;
    std::vector<hvx::ValueDictionary> payload;
  };

  HVXLinkSendResult sendPacketBufferToDeviceUniqueIDCbuuid(HVXLinkPacketBuffer* packet, const OptionalID& deviceID,
                                                            const OptionalID&) override {
    hvx::LinkPacketBufferPtr owned(packet);
    sent.push_back(Sent{deviceID.value_or(""), ChannelBytes(owned->data, owned->data + owned->length), owned->linkID,
                        owned->trafficClass});
    return HVXLinkSendResultSuccess;
  }
  void sendSKEDataSkeDataCompletionHandler(const std::string& sessionID, const hvx::Data& data,
                                           ErrorHandler handler) override {
    skeSent.emplace_back(sessionID, data);
    if (handler) handler(skeError);
  }
  void setDefaultUnderlyingLinkLinkID(const std::string&, int8_t linkID) override {
    calls.push_back("default " + std::to_string(linkID));
  }
  void setPacketNotificationFilterLinkIDUniqueTagIsEnabled(const std::string&, int8_t linkID, uint32_t tag,
                                                           bool enabled) override {
    calls.push_back("filter " + std::to_string(linkID) + " " + std::to_string(tag) + (enabled ? " on" : " off"));
  }
  void dropIPPacketsLinkIDPayloadArray(const std::string&, int8_t linkID,
                                       const std::vector<hvx::ValueDictionary>& payload) override {
    calls.push_back("drop " + std::to_string(linkID) + " x" + std::to_string(payload.size()));
    drops.push_back(Drop{linkID, payload});
  }
  void updateProtocolQualityOfServiceLinkIDIsGood(const std::string&, int8_t linkID, bool good) override {
    calls.push_back("qos " + std::to_string(linkID) + (good ? " good" : " bad"));
  }
  void stopKeepAliveLinkIDs(const std::string&, const std::vector<int8_t>& linkIDs) override {
    std::string text = "keepalive";
    for (int8_t id : linkIDs) text += " " + std::to_string(id);
    calls.push_back(text);
  }
  void currentCellularSignalStrengthSignalRawSignalStrengthSignalGrade(const std::string&, int32_t* raw,
                                                                       int32_t* strength, int32_t* grade) override {
    calls.push_back("cellular");
    *raw = signal[0];
    *strength = signal[1];
    *grade = signal[2];
  }

  std::vector<Sent> sent;
  std::vector<std::pair<std::string, hvx::Data>> skeSent;  // (session ID, data)
  std::vector<std::string> calls;
  std::vector<Drop> drops;
  std::optional<HVXError> skeError;  // the answer to each key-exchange send
  int32_t signal[3] = {0, 0, 0};
};

// A client channel whose client takes `accepting` more items (-1: every item) and refuses the
// rest, as a stalled client does. Records what it took and the flushes.
class StalledClientChannel final : public ::HVXClientChannel {
 public:
  struct Item {
    ChannelBytes packet;  // empty for a metadata-only item
    ChannelBytes metadata;
  };

  // Returns true only for an item that was taken and recorded. A refused item leaves no trace
  // here, so the caller still has to keep it.
  bool writePacketBufferMetaDataMetadataSizeMoreComing(const HVXLinkPacketBuffer* packetBuffer,
                                                       const uint8_t* metadata, uint32_t metadataSize,
                                                       bool) override {
    const bool hasPacket = packetBuffer && packetBuffer->length > 0;
    // A write with neither packet bytes nor metadata is a flush. It is counted before the checks
    // below, so also on a closed or stalled channel, uses up none of the accepted items and
    // returns false.
    if (!hasPacket && metadataSize == 0) {
      ++flushes;
      return false;
    }
    if (closed_ || accepting == 0) return false;
    // With accepting at 2, two writes are taken and the third is refused. A negative value is left
    // as it is and so never runs out.
    if (accepting > 0) --accepting;
    Item item;
    if (hasPacket) item.packet.assign(packetBuffer->data, packetBuffer->data + packetBuffer->length);
    if (metadata) item.metadata.assign(metadata, metadata + metadataSize);
    written.push_back(std::move(item));
    return true;
  }
  // Refuses each datagram without recording it; writes have to come as packet buffers to be seen.
  bool writeDatagramDatagramSizeMetaDataMetadataSize(const uint8_t*, uint32_t, const uint8_t*, uint32_t) override {
    return false;
  }
  // Stored and not called by the channel. A test that makes room again has to fetch it with
  // writeHandler() and call it.
  void setWriteHandler(HVXClientChannelWriteHandler handler) override { writeHandler_ = std::move(handler); }
  void connectWithTransportThread() override { ++transportConnects; }
  void connectWithProtocoHandler() override {}
  // Later writes to the client are refused, but the handlers stay set and clientWrites still
  // reaches the packet handler.
  void invalidate() override { closed_ = true; }
  HVXClientChannelUUID uuid() const override { return {}; }
  void setUUID(const HVXClientChannelUUID&) override {}
  HVXClientChannelReadHandler readHandler() const override { return nullptr; }
  void setReadHandler(HVXClientChannelReadHandler) override {}
  HVXClientChannelWriteHandler writeHandler() const override { return writeHandler_; }
  HVXClientChannelPacketBufferHandler packetBufferHandler() const override { return packetBufferHandler_; }
  void setPacketBufferHandler(HVXClientChannelPacketBufferHandler handler) override {
    packetBufferHandler_ = std::move(handler);
  }
  bool hasMetadata() const override { return metadataOn; }
  bool closed() const override { return closed_; }
  int64_t transportType() const override { return transport; }
  std::string description() const override { return "<StalledClientChannel>"; }

  // The client writes one packet into the channel.
  bool clientWrites(const ChannelBytes& bytes, const ChannelBytes& metadata = {}) {
    // Without a packet handler nobody could take the buffer, so none is made and the write fails.
    if (!packetBufferHandler_) return false;
    // release() gives the buffer to the handler, which has to free it. Empty metadata is passed as
    // null with size 0; other metadata is the caller's and valid only during the call.
    return packetBufferHandler_(channelPacketOf(bytes).release(), metadata.empty() ? nullptr : metadata.data(),
                                static_cast<uint32_t>(metadata.size()), std::nullopt);
  }

  // Starts at 0, so a new channel, including one made by the manager below, refuses items until
  // the test raises this.
  int accepting = 0;
  bool metadataOn = true;
  int64_t transport = 0;
  int flushes = 0;
  int transportConnects = 0;
  std::vector<Item> written;

 private:
  bool closed_ = false;
  HVXClientChannelWriteHandler writeHandler_;
  HVXClientChannelPacketBufferHandler packetBufferHandler_;
};

// A channel manager that keeps the registrations and makes stalled channels as placeholders.
class RecordingChannelManager final : public ::HVXClientChannelManager {
 public:
  // The owner has no value when the registration came through the call without one, which tells
  // the two ways of registering apart.
  struct Registration {
    std::string destination;
    std::optional<HVXClientChannelOwner> owner;
    ConnectHandler handler;
  };
  // Accepts each registration, also for a destination already in the list, and adds an entry. The
  // test plays a connecting client by calling the stored handler.
  bool registerClientChannelDestinationConnectHandler(const std::string& destination, ConnectHandler handler) override {
    registrations.push_back(Registration{destination, std::nullopt, std::move(handler)});
    return true;
  }
  bool registerClientChannelDestinationOwnerConnectHandler(const std::string& destination,
                                                           const HVXClientChannelOwner& owner,
                                                           ConnectHandler handler) override {
    registrations.push_back(Registration{destination, owner, std::move(handler)});
    return true;
  }
  // Notes the name and reports success even for an unknown destination. The entry in registrations
  // stays, so that list shows what was ever registered, not what is registered now.
  bool unregisterClientChannelDestination(const std::string& destination) override {
    unregistered.push_back(destination);
    return true;
  }
  // Adding a client and both connect calls below report failure, so a session gets its channels
  // here only from the test or from newClientChannel.
  bool addClient(const HVXClientChannelUUID&) override { return false; }
  void removeClient(const HVXClientChannelUUID&) override {}
  bool connectTransportThreadForClient(const std::shared_ptr<::HVXClientChannel>&) override { return false; }
  bool connectProtocolHandlerForClient(const std::shared_ptr<::HVXClientChannel>&) override { return false; }
  std::shared_ptr<::HVXClientChannel> newClientChannel() override {
    auto channel = std::make_shared<StalledClientChannel>();
    // Keeps a second reference of the concrete type, through which the test can set accepting and
    // read written. The channel therefore lives at least as long as this list holds it.
    placeholders.push_back(channel);
    return channel;
  }

  std::vector<Registration> registrations;
  std::vector<std::string> unregistered;
  std::vector<std::shared_ptr<StalledClientChannel>> placeholders;
};

}  // namespace hvx::sessions::testing
