/*
 * Carries packets between this process and one client over either of two transports: slots of a
 * kernel channel's transmit ring, or frames of a platform channel. Both writers answer true when
 * the packet is consumed, whether written or dropped as unsendable, and false when it was not
 * taken. Ring slots go out on a sync, which a run of writes can defer to its last packet; what a
 * full socket refuses is sent later from its write readiness. The connect calls pass the channel
 * to the shared manager, which fills in the transport.
 */
#include "HVXAgent/pairing/channels/HVXClientChannel.h"

#include <algorithm>
#include <cstring>

#include "HVXAgent/pairing/api/HVXClientChannelManager.h"
#include "platform/log/QLLog.h"
#include "platform/nexus/DatagramBody.h"
#include "platform/runtime/TransportThread.h"

namespace hvx::pairing {

namespace {

constexpr hvx::LogHandle kClientChannelLog = OSLogHandleForTransportCategory("HVXClientChannel");
constexpr size_t kClientChannelLoggedBytes = 16;

// Renders at most the first 16 bytes as lowercase hex, high half first: 0x3A 0x05 gives "3a05". An
// empty span gives an empty string.
std::string clientChannelFirstBytes(std::span<const uint8_t> bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (uint8_t byte : bytes.first(std::min(bytes.size(), kClientChannelLoggedBytes))) {
    out += digits[byte >> 4];
    out += digits[byte & 0xF];
  }
  return out;
}

}  // namespace

// The record's handle is a bare pointer to this channel, so the record is detached before the
// members go; otherwise the platform could deliver input to a destroyed object. After the
// manager's teardown nwChannel_ is null and nothing is left to do here.
HVXClientChannel::~HVXClientChannel() {
  if (nwChannel_) {
    if (clientProtocol_) nwChannel_->detachInputHandler(clientProtocol_.get());
    nwChannel_->close();
  }
}

// The ring pointer is borrowed from the channel and replaced together with it, so it does not
// outlive its owner. A sync deferred on the previous ring is forgotten, since its slots go with
// that ring.
void HVXClientChannel::setOsChannel(std::unique_ptr<platform::NexusChannel> channel) {
  osChannel_ = std::move(channel);
  osChannelTXRing_ = osChannel_ ? &osChannel_->txRing() : nullptr;
  osChannelNeedSync_ = false;
}

// Pushes the written slots to the socket. The deferred-sync flag is cleared even when the sync
// fails; a later write sets it or syncs again.
void HVXClientChannel::syncTransmitRing() {
  if (!osChannelTXRing_) return;
  int error = osChannelTXRing_->sync();
  if (error != 0) QLWarn(kClientChannelLog, "clientChannel sync of the transmit ring failed: %d", error);
  osChannelNeedSync_ = false;
  // A full socket left slots in the ring: nothing else would send them, so its write readiness
  // sends them once the client has read.
  if (error == 0 && osChannelTXRing_->pendingSlots() > 0 && osChannel_) {
    HVXTransportThreadResumeSocket(osChannel_->fd(), kHVXTransportDirectionWrite);
  }
}

// Returns false both when the ring is drained and when the sync fails, which lets the
// write-readiness callback suspend the socket. With 3 slots waiting and room for 2, it returns
// true and the third goes on the next call.
bool HVXClientChannel::resendWaitingTransmitSlots() {
  if (!osChannelTXRing_ || osChannelTXRing_->pendingSlots() == 0) return false;
  if (int error = osChannelTXRing_->sync(); error != 0) {
    QLWarn(kClientChannelLog, "clientChannel sync of the transmit ring failed: %d", error);
    return false;
  }
  return osChannelTXRing_->pendingSlots() > 0;
}

// Copies one packet into the next free slot. The buffer and the metadata are only read, so the
// caller keeps them whatever the result.
bool HVXClientChannel::writePacketBufferMetaDataMetadataSizeMoreComing(const HVXLinkPacketBuffer* packetBuffer,
                                                                       const uint8_t* metadata, uint32_t metadataSize,
                                                                       bool moreComing) {
  if (!clientReady_) {
    QLLog(kClientChannelLog, "client not ready yet - return NO for caller to cache");
    return false;
  }
  if (closed_) {
    QLLog(kClientChannelLog, "channel closed");
    return false;
  }
  if (!osChannelTXRing_) return false;
  // A null buffer or a length of zero or less counts as no data, and the length is capped at the
  // capacity: length 1500 with capacity 1200 sends 1200 bytes. The sign is tested before the cast,
  // as a negative length would turn into a huge unsigned one.
  const uint64_t dataBytes =
      packetBuffer && packetBuffer->length > 0
          ? std::min<uint64_t>(static_cast<uint64_t>(packetBuffer->length), packetBuffer->capacity)
          : 0;
  if (dataBytes == 0 && metadataSize == 0) {
    QLLog(kClientChannelLog, "have no data to send to client");
    // An empty last call still ends a run: slots written earlier with moreComing set are waiting
    // for this sync.
    if (osChannelNeedSync_ && !moreComing) syncTransmitRing();
    return false;
  }
  if (metadataSize > 0 && !metadata) return true;  // nothing that could be copied
  // The body's 16-bit length field cannot carry more: such a packet can never be written.
  if (hasMetadata_ && metadataSize > platform::kDatagramBodyMaxMetadataBytes) {
    QLWarn(kClientChannelLog, "have data %lu metadata %lu to send to client but metadata is above 65535 bytes - dropped",
           dataBytes, uint64_t{metadataSize});
    return true;
  }
  if (osChannelTXRing_->freeSlots() == 0) {
    QLLog(kClientChannelLog, "have data %lu metadata %lu to send to client but no slots", dataBytes,
          uint64_t{metadataSize});
    // Syncs even while more is coming, since pushing out the deferred slots is what can make room
    // for the caller's retry.
    if (osChannelNeedSync_) syncTransmitRing();
    return false;
  }
  platform::NexusSlot* slot = osChannelTXRing_->nextSlot();
  const size_t needed = platform::datagramBodyBytes(dataBytes, metadataSize, hasMetadata_);
  if (slot->bytes.size() < needed) {
    QLLog(kClientChannelLog, "have data %lu metadata %lu to send to client but not enough bytes %lu in slot", dataBytes,
          uint64_t{metadataSize}, uint64_t{slot->bytes.size()});
    return true;
  }
  std::span<const uint8_t> datagram(packetBuffer ? packetBuffer->data : nullptr, dataBytes);
  // On a channel without metadata, any metadata given is left out and the packet goes as data
  // alone.
  std::span<const uint8_t> metadataBytes(metadata, hasMetadata_ ? metadataSize : 0);
  platform::writeDatagramBody(slot->bytes, datagram, metadataBytes, hasMetadata_);
  if (verboseFunctionalLogging()) {
    QLLog(kClientChannelLog, "wrote data %lu metadata %lu into slot of %lu bytes [%@]", dataBytes,
          uint64_t{metadataSize}, uint64_t{slot->bytes.size()},
          clientChannelFirstBytes(std::span<const uint8_t>(slot->bytes.data(), needed)));
  }
  // Length and flow ID have to be in the slot before advance() moves the ring past it.
  slot->length = static_cast<uint32_t>(needed);
  slot->flowID = flowID_;
  if (int error = osChannelTXRing_->advance(); error != 0) {
    QLWarn(kClientChannelLog, "clientChannel advancing the transmit ring failed: %d", error);
  }
  // In a run of three packets with moreComing true, true, false, the first two only set the flag
  // and the third syncs all three at once.
  if (moreComing) {
    osChannelNeedSync_ = true;
  } else {
    syncTransmitRing();
  }
  return true;
}

// The frame-channel counterpart of the ring writer: it asks for one frame, fills it and gives it
// back, with no batching across calls. Unlike the ring writer, it does not turn away a packet with
// neither data nor metadata.
bool HVXClientChannel::writeDatagramDatagramSizeMetaDataMetadataSize(const uint8_t* datagram, uint32_t datagramSize,
                                                                     const uint8_t* metadata, uint32_t metadataSize) {
  if (!clientReady_) {
    QLLog(kClientChannelLog, "client not ready yet - return NO for caller to cache");
    return false;
  }
  if (!nwChannel_) {
    QLLog(kClientChannelLog, "attempt to send client data %lu metadata %lu but no channel", uint64_t{datagramSize},
          uint64_t{metadataSize});
    return false;
  }
  if (closed_) {
    QLLog(kClientChannelLog, "channel closed");
    return false;
  }
  if ((datagramSize > 0 && !datagram) || (metadataSize > 0 && !metadata)) return true;  // nothing that could be copied
  if (hasMetadata_ && metadataSize > platform::kDatagramBodyMaxMetadataBytes) {
    QLWarn(kClientChannelLog, "have data %lu metadata %lu to send to client but metadata is above 65535 bytes - dropped",
           uint64_t{datagramSize}, uint64_t{metadataSize});
    return true;
  }
  platform::FrameBatch batch;
  if (nwChannel_->getOutputFrames(clientProtocol_.get(), 1, 0, 1, &batch) == 0) return false;
  platform::Frame& frame = batch.front();
  const size_t needed = platform::datagramBodyBytes(datagramSize, metadataSize, hasMetadata_);
  if (frame.unclaimedLength() < needed) {
    QLLog(kClientChannelLog, "have data %lu metadata %lu to send to client but not enough bytes (%lu) in frame",
          uint64_t{datagramSize}, uint64_t{metadataSize}, uint64_t{frame.unclaimedLength()});
    // The batch is given back to the channel although nothing was written; its frames are first
    // finalized with false.
    for (platform::Frame& each : batch) each.finalize(false);
    nwChannel_->finalizeOutputFrames(clientProtocol_.get(), std::move(batch));
    // Consumed, as a packet too long for a slot: a packet that can never fit is not left for
    // the owner to cache and retry.
    return true;
  }
  platform::writeDatagramBody(frame.unclaimedBytes(), std::span<const uint8_t>(datagram, datagramSize),
                              std::span<const uint8_t>(metadata, hasMetadata_ ? metadataSize : 0), hasMetadata_);
  frame.setContentLength(static_cast<uint32_t>(needed));
  if (verboseFunctionalLogging()) {
    QLLog(kClientChannelLog, "wrote data %lu metadata %lu into frame of %lu bytes [%@]", uint64_t{datagramSize},
          uint64_t{metadataSize}, uint64_t{frame.unclaimedLength()}, clientChannelFirstBytes(frame.content()));
  }
  nwChannel_->finalizeOutputFrames(clientProtocol_.get(), std::move(batch));
  return true;
}

// Arms the socket's write readiness for a handler and disarms it for an empty one. It has an
// effect only in transport-thread mode, because only the kernel channel has a socket here.
void HVXClientChannel::setWriteHandler(HVXClientChannelWriteHandler handler) {
  if (!clientReady_) {
    QLLog(kClientChannelLog, "client not ready yet - will not set writeHandler");
    return;
  }
  if (closed_) {
    QLLog(kClientChannelLog, "channel closed");
    return;
  }
  if (!osChannel_) return;
  writeHandler_ = std::move(handler);
  if (writeHandler_) {
    HVXTransportThreadResumeSocket(osChannel_->fd(), kHVXTransportDirectionWrite);
  } else {
    HVXTransportThreadSuspendSocket(osChannel_->fd(), kHVXTransportDirectionWrite);
  }
}

// shared_from_this() needs a channel already held by a shared_ptr, as create() gives. Without a
// manager instance the call does nothing.
void HVXClientChannel::connectWithTransportThread() {
  if (closed_) {
    QLLog(kClientChannelLog, "channel closed");
    return;
  }
  if (std::shared_ptr<::HVXClientChannelManager> manager = ::HVXClientChannelManager::sharedInstance()) {
    manager->connectTransportThreadForClient(shared_from_this());
  }
}

void HVXClientChannel::connectWithProtocoHandler() {
  if (closed_) {
    QLLog(kClientChannelLog, "channel closed");
    return;
  }
  if (std::shared_ptr<::HVXClientChannelManager> manager = ::HVXClientChannelManager::sharedInstance()) {
    manager->connectProtocolHandlerForClient(shared_from_this());
  }
}

// Cuts off the owner's side only: the transport stays in place until the manager's teardown or the
// destructor. With the handlers gone, that teardown has nobody to tell about the close, and both
// writers refuse because of closed_.
void HVXClientChannel::invalidate() {
  writeHandler_ = nullptr;
  readHandler_ = nullptr;
  packetBufferHandler_ = nullptr;
  closed_ = true;
}

// The handler pointers printed are addresses of this object's own members, or null when unset, so
// they show whether a handler is set and not which one.
std::string HVXClientChannel::description() const {
  char pointers[256];
  std::snprintf(pointers, sizeof pointers, "HVXClientChannel %p destination ", static_cast<const void*>(this));
  std::string out = pointers;
  out += destination_.empty() ? "(null)" : destination_;
  out += " uuid " + platform::nexusUUIDString(uuid_);
  std::snprintf(pointers, sizeof pointers, " readHandler %p packetBufferHandler %p writeHandler %p connectHandler %p",
                static_cast<const void*>(readHandler_ ? &readHandler_ : nullptr),
                static_cast<const void*>(packetBufferHandler_ ? &packetBufferHandler_ : nullptr),
                static_cast<const void*>(writeHandler_ ? &writeHandler_ : nullptr), static_cast<const void*>(nullptr));
  out += pointers;
  out += hasMetadata_ ? " hasMetadata YES" : " hasMetadata NO";
  return out;
}

}  // namespace hvx::pairing
