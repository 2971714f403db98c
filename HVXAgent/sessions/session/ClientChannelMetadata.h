#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/value/Data.h"
#include "platform/value/ValueDictionary.h"

class HVXLinkManager;

// The typed fields that travel beside a datagram on a session's client data channel
// (docs/formats.md, "Client-channel metadata"), framed with the foundation byte buffer.
inline constexpr uint8_t kClientChannelMetadataType_PacketLinkID = 1;
inline constexpr uint8_t kClientChannelMetadataType_LinkConnected = 2;
inline constexpr uint8_t kClientChannelMetadataType_LinkDisconnected = 3;
inline constexpr uint8_t kClientChannelMetadataType_DefaultLinkID = 4;
inline constexpr uint8_t kClientChannelMetadataType_RATChanged = 5;
inline constexpr uint8_t kClientChannelMetadataType_BasebandRegistrationKey = 6;
inline constexpr uint8_t kClientChannelMetadataType_BasebandQueueFlushPayloadSizeKey = 7;
inline constexpr uint8_t kClientChannelMetadataType_BasebandQueueFlushPayloadKey = 8;
inline constexpr uint8_t kClientChannelMetadataType_DiscardLinkIDsKey = 9;
inline constexpr uint8_t kClientChannelMetadataType_PreConnectionDataSizeKey = 10;
inline constexpr uint8_t kClientChannelMetadataType_PreConnectionDataKey = 11;
inline constexpr uint8_t kClientChannelMetadataType_UpdateQoSIsGoodKey = 12;
inline constexpr uint8_t kClientChannelMetadataType_QueryRSSI = 13;
inline constexpr uint8_t kClientChannelMetadataType_TrafficClassKey = 14;
inline constexpr uint8_t kClientChannelMetadataType_MaxBitrateKey = 15;
inline constexpr uint8_t kClientChannelMetadataType_CellularMTUChanged = 16;
inline constexpr uint8_t kClientChannelMetadataType_InfoReportKey = 17;

namespace hvx::sessions {

// The global link's attribute keys of an underlying link and of a report event.
inline constexpr const char* kSessionLinkAttributeIPFamilyKey = "HVXGlobalLinkAttributeIPFamilyKey";
inline constexpr const char* kSessionLinkAttributeTransportKey = "HVXGlobalLinkAttributeTransportKey";
inline constexpr const char* kSessionLinkAttributeRATKey = "HVXGlobalLinkAttributeRATKey";
inline constexpr const char* kSessionLinkAttributeMTUKey = "HVXGlobalLinkAttributeMTUKey";
inline constexpr const char* kSessionLinkAttributeAcceptDelayKey = "HVXGlobalLinkAttributeAcceptDelayKey";

// Largest metadata block of one event.
inline constexpr size_t kClientChannelMetadataMaxBytes = 1500;
// Key-exchange data longer than its one-byte size can describe is never delivered.
inline constexpr size_t kClientChannelMetadataMaxPreConnectionBytes = 255;

// One daemon-to-client event block.
struct ClientChannelMetadataBlock {
  std::array<uint8_t, kClientChannelMetadataMaxBytes> bytes{};
  uint32_t size = 0;

  // Appends one field; false (nothing written) when it does not fit.
  bool add(uint8_t type, const void* value, size_t length);
  const uint8_t* data() const { return bytes.data(); }
  std::vector<uint8_t> toVector() const { return {bytes.begin(), bytes.begin() + size}; }
};

// The events of the session's link callbacks and socket bridge.
ClientChannelMetadataBlock clientMetadataLinkConnected(int8_t linkID, const hvx::ValueDictionary& local,
                                                       const hvx::ValueDictionary& remote);
// The link-connected event of a tunnel socket: link 1, local family 2 with the transport and
// radio access technology given and MTU 1450, remote family 1, transport 2, technology 0.
ClientChannelMetadataBlock clientMetadataSocketLinkConnected(uint8_t localTransport, uint8_t radioAccessTechnology);
ClientChannelMetadataBlock clientMetadataOneByte(uint8_t type, uint8_t value);
ClientChannelMetadataBlock clientMetadataCellularMTU(uint16_t mtu);
ClientChannelMetadataBlock clientMetadataCellularSignal(int32_t raw, int32_t strength, int32_t grade);
// The report items of the event's keys (the accept delay as item 1).
ClientChannelMetadataBlock clientMetadataReport(const hvx::ValueDictionary& event);
// Type 10 with the size, type 11 with the data; none for data over 255 bytes.
std::optional<ClientChannelMetadataBlock> clientMetadataPreConnectionData(const hvx::Data& data);
// Type 1 with the link ID and type 14 with the traffic class in host (little-endian) order.
ClientChannelMetadataBlock clientMetadataReceivedPacket(int8_t linkID, uint16_t trafficClass);

// What the client's metadata block of one datagram asks for besides the commands it runs.
struct ClientMetadataOutcome {
  std::optional<int8_t> linkID;
  std::optional<uint16_t> trafficClass;
};

// The calls a client's metadata block makes that are not the link manager's.
struct ClientMetadataCallbacks {
  std::function<void(const hvx::Data& preConnectionData)> sendPreConnectionData;
  std::function<void(int32_t raw, int32_t strength, int32_t grade)> cellularSignal;
  bool verboseFunctionalLogging = false;
};

// Reads the client's block field by field and runs its commands against the link manager for
// `sessionID` (transport thread). A field of the wrong length, of an unknown type, or that
// needs a size field not read before it, is logged and skipped; reading stops at a field that
// runs past the block.
ClientMetadataOutcome runClientMetadataCommands(::HVXLinkManager* links, const std::string& sessionID,
                                                const uint8_t* metadata, uint32_t metadataSize,
                                                const ClientMetadataCallbacks& callbacks);

}  // namespace hvx::sessions
