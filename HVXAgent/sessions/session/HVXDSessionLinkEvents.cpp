// The session's global-link callbacks (it is the link's alternate delegate): link events become
// metadata events for the client channel, received datagrams go to the client with their link
// ID and traffic class. Transport thread.
#include <cstdio>
#include <memory>
#include <string>

#include "HVXAgent/sessions/session/ClientChannelMetadata.h"
#include "HVXAgent/sessions/session/HVXDSession.h"
#include "HVXAgent/sessions/session/SessionLog.h"
#include "platform/runtime/Clock.h"
#include "platform/runtime/TransportThread.h"

namespace hvx::sessions {

namespace {

// Names a link in the log by its address alone; the link is not dereferenced, so a null one is
// fine. A 64-bit address printed as 0x and 16 digits takes 19 bytes with the terminator, well
// within the 32.
std::string sessionLinkEventsLinkName(const std::shared_ptr<HVXLink>& link) {
  char text[32];
  std::snprintf(text, sizeof text, "%p", static_cast<const void*>(link.get()));
  return text;
}

}  // namespace

// The gate for link events. It decides by the kind of session, not by looking at clientChannel_,
// and logs the name of the event that is dropped. Callers test it before building metadata, so a
// session without a channel does no further work.
bool HVXDSession::linkEventHasClientChannel(const char* eventName) const {
  if (useTXDirectly_ || clientType_ == kClientTypeCalling) return true;
  hvx::logDefault(kSessionLog, "<%@> need a client channel to send the event %s", uniqueID_, eventName);
  return false;
}

// Writes an event as metadata with no packet; received datagrams go through the same writer with a
// packet. The metadata usually sits in a local of the caller, so the pointer is good only for the
// length of this call.
void HVXDSession::writeLinkEvent(const uint8_t* metadata, uint32_t metadataSize) {
  writeToClientChannelPacketBufferMetaDataMetadataSize(clientChannel_, nullptr, metadata, metadataSize);
}

void HVXDSession::linkDidConnectForDeviceUniqueIDCbuuid(const std::shared_ptr<HVXLink>&, const OptionalID& deviceUniqueID,
                                                       const OptionalID& cbuuid) {
  platform::transportQueue().assertCurrent();
  hvx::logDefault(kSessionLog, "<%@> link didConnectForDeviceUniqueID:%@ cbuuid:%@", uniqueID_,
                  deviceUniqueID.value_or("(null)"), cbuuid.value_or("(null)"));
}

void HVXDSession::linkDidDisconnectForDeviceUniqueIDCbuuid(const std::shared_ptr<HVXLink>&,
                                                          const OptionalID& deviceUniqueID, const OptionalID& cbuuid) {
  platform::transportQueue().assertCurrent();
  hvx::logDefault(kSessionLog, "<%@> link didDisconnectForDeviceUniqueID:%@ cbuuid:%@", uniqueID_,
                  deviceUniqueID.value_or("(null)"), cbuuid.value_or("(null)"));
}

bool HVXDSession::linkDidReceivePacketFromDeviceUniqueIDCbuuid(const std::shared_ptr<HVXLink>& link,
                                                              HVXLinkPacketBuffer* packet,
                                                              const OptionalID& deviceUniqueID,
                                                              const OptionalID& cbuuid) {
  platform::transportQueue().assertCurrent();
  if (verboseFunctionalLogging_ && packet) {
    uint8_t first[4] = {0, 0, 0, 0};
    for (int64_t i = 0; i < 4 && i < packet->length; ++i) first[i] = packet->data[i];
    hvx::logDefault(kSessionLog,
                    "<%@> link:%@ didReceivePacket:%p fromDeviceUniqueID:%@ cbuuid:%@ packetBytes %p packetLength %ld "
                    "packetMaxLength %ld linkID %d [%02x%02x%02x%02x ...]",
                    uniqueID_, sessionLinkEventsLinkName(link), static_cast<const void*>(packet),
                    deviceUniqueID.value_or("(null)"), cbuuid.value_or("(null)"), static_cast<const void*>(packet->data),
                    packet->length, static_cast<int64_t>(packet->capacity), static_cast<int64_t>(packet->linkID),
                    static_cast<uint64_t>(first[0]), static_cast<uint64_t>(first[1]), static_cast<uint64_t>(first[2]),
                    static_cast<uint64_t>(first[3]));
  }
  if (!useTXDirectly_ && clientType_ != kClientTypeCalling) {
    hvx::logDefault(kSessionLog, "<%@> need a client channel to receive packet", uniqueID_);
    return true;
  }
  if (!packet) return true;
  if (packet->linkID != 0) {
    const ClientChannelMetadataBlock metadata = clientMetadataReceivedPacket(packet->linkID, packet->trafficClass);
    writeToClientChannelPacketBufferMetaDataMetadataSize(clientChannel_, packet, metadata.data(), metadata.size);
  } else {
    writeToClientChannelPacketBufferMetaDataMetadataSize(clientChannel_, packet, nullptr, 0);
  }
  // Monotonic, as the packet-loss watch compares it.
  setLastPacketTime(platform::Clock::monotonicNow());
  return true;
}

void HVXDSession::linkDidReceiveSKEData(const std::shared_ptr<HVXLink>& link, const hvx::Data& skeData) {
  platform::transportQueue().assertCurrent();
  hvx::logDefault(kSessionLog, "<%@> link:%@ didReceiveSKEData %d bytes.", uniqueID_, sessionLinkEventsLinkName(link),
                  static_cast<int64_t>(skeData.size()));
  if (!linkEventHasClientChannel("kClientChannelMetadataType_PreConnectionDataKey")) return;
  // The one-byte size cannot describe more; a cut value would be a corrupted key exchange.
  std::optional<ClientChannelMetadataBlock> metadata = clientMetadataPreConnectionData(skeData);
  if (!metadata) {
    hvx::logDefault(kSessionLog, "<%@> key-exchange data of %lu bytes is longer than %lu bytes - dropped", uniqueID_,
                    static_cast<uint64_t>(skeData.size()), static_cast<uint64_t>(kClientChannelMetadataMaxPreConnectionBytes));
    return;
  }
  writeLinkEvent(metadata->data(), metadata->size);
}

void HVXDSession::linkDidConnectUnderlyingLinkLocalAttributesRemoteAttributes(
    const std::shared_ptr<HVXLink>& link, int8_t linkID, const hvx::ValueDictionary& localAttributes,
    const hvx::ValueDictionary& remoteAttributes) {
  platform::transportQueue().assertCurrent();
  hvx::logDefault(kSessionLog, "<%@> link:%@ didConnectUnderlyingLink:%d localAttributes:%@ remoteAttributes:%@",
                  uniqueID_, sessionLinkEventsLinkName(link), static_cast<int64_t>(linkID), hvx::Value(localAttributes),
                  hvx::Value(remoteAttributes));
  if (!linkEventHasClientChannel("kClientChannelMetadataType_LinkConnected")) return;
  const ClientChannelMetadataBlock metadata = clientMetadataLinkConnected(linkID, localAttributes, remoteAttributes);
  writeLinkEvent(metadata.data(), metadata.size);
}

void HVXDSession::linkDidDisconnectUnderlyingLinkID(const std::shared_ptr<HVXLink>& link, int8_t linkID) {
  platform::transportQueue().assertCurrent();
  hvx::logDefault(kSessionLog, "<%@> link:%@ didDisconnectUnderlyingLinkID:%d", uniqueID_,
                  sessionLinkEventsLinkName(link), static_cast<int64_t>(linkID));
  if (!linkEventHasClientChannel("kClientChannelMetadataType_LinkDisconnected")) return;
  const ClientChannelMetadataBlock metadata =
      clientMetadataOneByte(kClientChannelMetadataType_LinkDisconnected, static_cast<uint8_t>(linkID));
  writeLinkEvent(metadata.data(), metadata.size);
}

void HVXDSession::linkDidDefaultUnderlyingLinkChangeSucceededCurrentDefaultLinkID(const std::shared_ptr<HVXLink>& link,
                                                                                   bool succeeded,
                                                                                   int8_t currentDefaultLinkID) {
  platform::transportQueue().assertCurrent();
  hvx::logDefault(kSessionLog, "<%@> link:%@ didDefaultUnderlyingLinkChangeSucceeded:%@ currentDefaultLinkID:%d",
                  uniqueID_, sessionLinkEventsLinkName(link), succeeded ? "YES" : "NO",
                  static_cast<int64_t>(currentDefaultLinkID));
  if (!linkEventHasClientChannel("kClientChannelMetadataType_DefaultLinkID") || !succeeded) return;
  const ClientChannelMetadataBlock metadata =
      clientMetadataOneByte(kClientChannelMetadataType_DefaultLinkID, static_cast<uint8_t>(currentDefaultLinkID));
  writeLinkEvent(metadata.data(), metadata.size);
}

void HVXDSession::linkDidRATChange(const std::shared_ptr<HVXLink>& link, uint8_t radioAccessTechnology) {
  platform::transportQueue().assertCurrent();
  hvx::logDefault(kSessionLog, "<%@> link:%@ didRATChange:%u", uniqueID_, sessionLinkEventsLinkName(link),
                  static_cast<uint64_t>(radioAccessTechnology));
  if (!linkEventHasClientChannel("kClientChannelMetadataType_RATChanged")) return;
  const ClientChannelMetadataBlock metadata =
      clientMetadataOneByte(kClientChannelMetadataType_RATChanged, radioAccessTechnology);
  writeLinkEvent(metadata.data(), metadata.size);
}

void HVXDSession::linkDidCellularMTUChange(const std::shared_ptr<HVXLink>& link, uint16_t mtu) {
  platform::transportQueue().assertCurrent();
  hvx::logDefault(kSessionLog, "<%@> link:%@ didCellularMTUChange:%u", uniqueID_, sessionLinkEventsLinkName(link),
                  static_cast<uint64_t>(mtu));
  if (!linkEventHasClientChannel("kClientChannelMetadataType_CellularMTUChanged")) return;
  const ClientChannelMetadataBlock metadata = clientMetadataCellularMTU(mtu);
  writeLinkEvent(metadata.data(), metadata.size);
}

void HVXDSession::linkDidReceiveReportEvent(const std::shared_ptr<HVXLink>& link, const hvx::ValueDictionary& event) {
  platform::transportQueue().assertCurrent();
  hvx::logDefault(kSessionLog, "<%@> link:%@ didReceiveReportEvent:%@", uniqueID_, sessionLinkEventsLinkName(link),
                  hvx::Value(event));
  if (!linkEventHasClientChannel("kClientChannelMetadataType_InfoReportKey")) return;
  const ClientChannelMetadataBlock metadata = clientMetadataReport(event);
  writeLinkEvent(metadata.data(), metadata.size);
}

void HVXDSession::didReceiveCurrentCellularSignalRawSignalStrengthSignalGrade(int32_t signalRaw, int32_t signalStrength,
                                                                             int32_t signalGrade) {
  platform::transportQueue().assertCurrent();
  hvx::logDefault(kSessionLog, "<%@> didReceiveCurrentCellularSignalRaw:%d signalStrength:%d signalGrade:%d", uniqueID_,
                  static_cast<int64_t>(signalRaw), static_cast<int64_t>(signalStrength),
                  static_cast<int64_t>(signalGrade));
  if (!useTXDirectly_ && clientType_ != kClientTypeCalling) {
    hvx::logDefault(kSessionLog, "<%@> need a client channel to get cellular signals", uniqueID_);
    return;
  }
  const ClientChannelMetadataBlock metadata = clientMetadataCellularSignal(signalRaw, signalStrength, signalGrade);
  writeLinkEvent(metadata.data(), metadata.size);
}

}  // namespace hvx::sessions
