// The metadata blocks a session writes for its client, and the reader of the client's blocks
// that runs their commands against the link manager.
#include "HVXAgent/sessions/session/ClientChannelMetadata.h"

#include <cstdio>
#include <cstring>

#include "HVXAgent/links/api/HVXCellularLinkMonitor.h"
#include "HVXAgent/links/api/HVXLinkManager.h"
#include "HVXAgent/sessions/session/SessionLog.h"
#include "platform/foundation/HVXByteBuffer.h"
#include "platform/foundation/HVXMonotonicTime.h"

namespace hvx::sessions {

namespace {

// A number the global link put in an attribute dictionary, whatever its integer kind; 0 when
// absent or not a number.
uint64_t clientMetadataAttribute(const hvx::ValueDictionary& attributes, const char* key) {
  const hvx::Value* value = attributes.find(key);
  if (!value) return 0;
  // The order of the attempts matters: unsigned first, then signed, then real. A negative integer
  // keeps its two's complement bits, so -1 narrowed to one byte by a caller becomes 255, while a
  // negative real gives 0.
  if (std::optional<uint64_t> unsignedValue = value->uint64Value()) return *unsignedValue;
  if (std::optional<int64_t> signedValue = value->int64Value()) return static_cast<uint64_t>(*signedValue);
  if (std::optional<double> real = value->doubleValue()) return *real < 0 ? 0 : static_cast<uint64_t>(*real);
  return 0;
}

// Most significant byte first: 1450 is 0x05AA and is stored as 05 AA. The caller must provide two
// writable bytes.
void clientMetadataPutU16(uint8_t* out, uint16_t value) {
  out[0] = static_cast<uint8_t>(value >> 8);
  out[1] = static_cast<uint8_t>(value);
}

void clientMetadataPutU32(uint8_t* out, uint32_t value) {
  out[0] = static_cast<uint8_t>(value >> 24);
  out[1] = static_cast<uint8_t>(value >> 16);
  out[2] = static_cast<uint8_t>(value >> 8);
  out[3] = static_cast<uint8_t>(value);
}

uint16_t clientMetadataU16(const uint8_t* in) { return static_cast<uint16_t>((in[0] << 8) | in[1]); }

// Each byte is widened to 32 unsigned bits before its shift, because shifting a promoted int by 24
// could run into the sign bit. Reading byte by byte also lets the number start at any offset, as
// the tag and timestamp fields need.
uint32_t clientMetadataU32(const uint8_t* in) {
  return (static_cast<uint32_t>(in[0]) << 24) | (static_cast<uint32_t>(in[1]) << 16) |
         (static_cast<uint32_t>(in[2]) << 8) | in[3];
}

// Used for the wrong-length log line. It names the same types that clientMetadataRequiredLength
// knows, so a new type belongs in both switches.
const char* clientMetadataTypeName(uint8_t type) {
  switch (type) {
    case kClientChannelMetadataType_PacketLinkID: return "kClientChannelMetadataType_PacketLinkID";
    case kClientChannelMetadataType_LinkConnected: return "kClientChannelMetadataType_LinkConnected";
    case kClientChannelMetadataType_LinkDisconnected: return "kClientChannelMetadataType_LinkDisconnected";
    case kClientChannelMetadataType_DefaultLinkID: return "kClientChannelMetadataType_DefaultLinkID";
    case kClientChannelMetadataType_RATChanged: return "kClientChannelMetadataType_RATChanged";
    case kClientChannelMetadataType_BasebandRegistrationKey: return "kClientChannelMetadataType_BasebandRegistrationKey";
    case kClientChannelMetadataType_BasebandQueueFlushPayloadSizeKey:
      return "kClientChannelMetadataType_BasebandQueueFlushPayloadSizeKey";
    case kClientChannelMetadataType_BasebandQueueFlushPayloadKey:
      return "kClientChannelMetadataType_BasebandQueueFlushPayloadKey";
    case kClientChannelMetadataType_DiscardLinkIDsKey: return "kClientChannelMetadataType_DiscardLinkIDsKey";
    case kClientChannelMetadataType_PreConnectionDataSizeKey: return "kClientChannelMetadataType_PreConnectionDataSizeKey";
    case kClientChannelMetadataType_PreConnectionDataKey: return "kClientChannelMetadataType_PreConnectionDataKey";
    case kClientChannelMetadataType_UpdateQoSIsGoodKey: return "kClientChannelMetadataType_UpdateQoSIsGoodKey";
    case kClientChannelMetadataType_QueryRSSI: return "kClientChannelMetadataType_QueryRSSI";
    case kClientChannelMetadataType_TrafficClassKey: return "kClientChannelMetadataType_TrafficClassKey";
    case kClientChannelMetadataType_MaxBitrateKey: return "kClientChannelMetadataType_MaxBitrateKey";
    default: return "unknown";
  }
}

// The value length the client's field of `type` must have; none for an unknown type. The two
// fields whose length an earlier field announces answer with that count, or none without it.
std::optional<size_t> clientMetadataRequiredLength(uint8_t type, const std::optional<uint8_t>& flushCount,
                                                   const std::optional<uint8_t>& preConnectionSize) {
  switch (type) {
    case kClientChannelMetadataType_PacketLinkID:
    case kClientChannelMetadataType_LinkDisconnected:
    case kClientChannelMetadataType_DefaultLinkID:
    case kClientChannelMetadataType_RATChanged:
    case kClientChannelMetadataType_BasebandQueueFlushPayloadSizeKey:
    case kClientChannelMetadataType_PreConnectionDataSizeKey:
    case kClientChannelMetadataType_QueryRSSI: return 1;
    // This is the length of the client's own field; the field of the same type written for the
    // client by clientMetadataLinkConnected has nine bytes.
    case kClientChannelMetadataType_LinkConnected: return 4;
    case kClientChannelMetadataType_BasebandRegistrationKey: return 6;
    case kClientChannelMetadataType_DiscardLinkIDsKey: return 10;
    case kClientChannelMetadataType_UpdateQoSIsGoodKey:
    case kClientChannelMetadataType_TrafficClassKey: return 2;
    case kClientChannelMetadataType_MaxBitrateKey: return 5;
    case kClientChannelMetadataType_BasebandQueueFlushPayloadKey:
      if (!flushCount) return std::nullopt;
      // One leading link ID byte and then ten bytes for each entry, so an announced count of 3
      // requires 31 bytes and a count of 0 requires just 1.
      return 10 * static_cast<size_t>(*flushCount) + 1;
    case kClientChannelMetadataType_PreConnectionDataKey:
      if (!preConnectionSize) return std::nullopt;
      return *preConnectionSize;
    default: return std::nullopt;
  }
}

// Reads 10 * count bytes without a bounds check, so the caller must have matched the field's
// length to the announced count first.
std::vector<hvx::ValueDictionary> clientMetadataDropDescriptors(const uint8_t* entries, size_t count) {
  std::vector<hvx::ValueDictionary> out;
  out.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    // Entries are packed without padding: byte 0 is the payload type, 1 to 4 the timestamp, 5 the
    // offset, 6 and 7 the transaction ID, 8 and 9 the drop operation. Entry 2 therefore starts at
    // byte 20.
    const uint8_t* entry = entries + 10 * i;
    out.push_back(hvx::ValueDictionary{
        {HVXDataChannelQualityOfServicePayloadTypeKey, hvx::Value(static_cast<uint64_t>(entry[0]))},
        {HVXDataChannelQualityOfServiceTimestampValueKey, hvx::Value(static_cast<uint64_t>(clientMetadataU32(entry + 1)))},
        {HVXDataChannelQualityOfServiceOffsetBytesKey, hvx::Value(static_cast<uint64_t>(entry[5]))},
        {HVXDataChannelQualityOfServiceTransactionIDKey, hvx::Value(static_cast<uint64_t>(clientMetadataU16(entry + 6)))},
        {HVXDataChannelQualityOfServiceDropOperationKey, hvx::Value(static_cast<uint64_t>(clientMetadataU16(entry + 8)))}});
  }
  return out;
}

// Gives log text such as "(1, 3)", or "()" for an empty list. Passing the IDs through
// std::to_string prints them as numbers, where appending an int8_t directly would append a
// character.
std::string clientMetadataLinkIDList(const std::vector<int8_t>& linkIDs) {
  std::string text = "(";
  for (size_t i = 0; i < linkIDs.size(); ++i) {
    if (i) text += ", ";
    text += std::to_string(linkIDs[i]);
  }
  return text + ")";
}

}  // namespace

// Appends one field behind those already in the block, so the order of the calls is the order in
// which the fields are later read.
bool ClientChannelMetadataBlock::add(uint8_t type, const void* value, size_t length) {
  HVXByteBuffer buffer;
  // The writer sees only the space left after the current size, which makes its position relative
  // to that point; that is why the position is added to the old size below.
  HVXByteBufferInitForWrite(&buffer, bytes.data() + size, bytes.size() - size);
  // The size moves only after a successful write, so a field that is refused leaves the block's
  // length as it was.
  if (!HVXByteBufferWriteField(&buffer, type, value, length)) return false;
  // Sizes pass on as 16-bit counts; a 1500-byte block never reaches the wrap.
  size = static_cast<uint32_t>((size + buffer.position) % 65536);
  return true;
}

// Packs both ends of a new link into nine bytes: the link ID, then the local family, transport,
// access technology and two-byte MTU, then the remote family, transport and access technology. The
// remote end carries no MTU. A missing attribute is written as 0, so the positions after it never
// shift.
ClientChannelMetadataBlock clientMetadataLinkConnected(int8_t linkID, const hvx::ValueDictionary& local,
                                                       const hvx::ValueDictionary& remote) {
  uint8_t value[9];
  value[0] = static_cast<uint8_t>(linkID);
  // The one-byte attributes keep just their low eight bits, so a value of 300 would be sent as 44.
  value[1] = static_cast<uint8_t>(clientMetadataAttribute(local, kSessionLinkAttributeIPFamilyKey));
  value[2] = static_cast<uint8_t>(clientMetadataAttribute(local, kSessionLinkAttributeTransportKey));
  value[3] = static_cast<uint8_t>(clientMetadataAttribute(local, kSessionLinkAttributeRATKey));
  clientMetadataPutU16(value + 4, static_cast<uint16_t>(clientMetadataAttribute(local, kSessionLinkAttributeMTUKey)));
  value[6] = static_cast<uint8_t>(clientMetadataAttribute(remote, kSessionLinkAttributeIPFamilyKey));
  value[7] = static_cast<uint8_t>(clientMetadataAttribute(remote, kSessionLinkAttributeTransportKey));
  value[8] = static_cast<uint8_t>(clientMetadataAttribute(remote, kSessionLinkAttributeRATKey));
  ClientChannelMetadataBlock block;
  block.add(kClientChannelMetadataType_LinkConnected, value, sizeof value);
  return block;
}

// Fills the same nine-byte layout as clientMetadataLinkConnected, but with fixed values for all
// except the local transport and access technology. The bytes must stay in step with that
// function: the link ID is 1, and the MTU sits at offsets 4 and 5, where 5 * 256 + 170 gives 1450.
ClientChannelMetadataBlock clientMetadataSocketLinkConnected(uint8_t localTransport, uint8_t radioAccessTechnology) {
  const uint8_t value[9] = {1, 2, localTransport, radioAccessTechnology, 0x05, 0xAA, 1, 2, 0};  // MTU 1450
  ClientChannelMetadataBlock block;
  block.add(kClientChannelMetadataType_LinkConnected, value, sizeof value);
  return block;
}

// Takes the address of its own parameter, which is enough because the field is written before the
// function returns.
ClientChannelMetadataBlock clientMetadataOneByte(uint8_t type, uint8_t value) {
  ClientChannelMetadataBlock block;
  block.add(type, &value, 1);
  return block;
}

// The value has no link ID, just the MTU with its most significant byte first. The reader below
// has no required length for this type, so it would log such a field as unknown.
ClientChannelMetadataBlock clientMetadataCellularMTU(uint16_t mtu) {
  uint8_t value[2];
  clientMetadataPutU16(value, mtu);
  ClientChannelMetadataBlock block;
  block.add(kClientChannelMetadataType_CellularMTUChanged, value, sizeof value);
  return block;
}

// Writes three 32-bit words under the same type that the client uses for its one-byte query. The
// casts keep the bits of negative numbers, so a raw strength of -90 is sent as FF FF FF A6 and
// reads back as -90 when taken as signed.
ClientChannelMetadataBlock clientMetadataCellularSignal(int32_t raw, int32_t strength, int32_t grade) {
  uint8_t value[12];
  clientMetadataPutU32(value, static_cast<uint32_t>(raw));
  clientMetadataPutU32(value + 4, static_cast<uint32_t>(strength));
  clientMetadataPutU32(value + 8, static_cast<uint32_t>(grade));
  ClientChannelMetadataBlock block;
  block.add(kClientChannelMetadataType_QueryRSSI, value, sizeof value);
  return block;
}

// Builds the report value from items of two 32-bit words, a leading 1 followed by the delay. A
// delay of 300 gives 00 00 00 01 00 00 01 2C. An event without the delay key leaves the value
// empty, and the field is then added with length zero.
ClientChannelMetadataBlock clientMetadataReport(const hvx::ValueDictionary& event) {
  std::vector<uint8_t> items;
  if (event.contains(kSessionLinkAttributeAcceptDelayKey)) {
    // Values wider than 32 bits lose their upper half here, and the log shows the number after
    // that cut.
    const uint32_t delay = static_cast<uint32_t>(clientMetadataAttribute(event, kSessionLinkAttributeAcceptDelayKey));
    hvx::logDefault(kSessionLog, "Report acceptDelay: %d", static_cast<int64_t>(delay));
    uint8_t item[8];
    clientMetadataPutU32(item, 1);
    clientMetadataPutU32(item + 4, delay);
    items.assign(item, item + 8);
  }
  ClientChannelMetadataBlock block;
  block.add(kClientChannelMetadataType_InfoReportKey, items.data(), items.size());
  return block;
}

// Data of exactly the maximum size is accepted; anything longer gives no block at all instead of a
// shortened one.
std::optional<ClientChannelMetadataBlock> clientMetadataPreConnectionData(const hvx::Data& data) {
  if (data.size() > kClientChannelMetadataMaxPreConnectionBytes) return std::nullopt;
  const uint8_t size = static_cast<uint8_t>(data.size());
  ClientChannelMetadataBlock block;
  // The size field goes first because a reader that works like runClientMetadataCommands can check
  // the data field only once its length has been announced.
  block.add(kClientChannelMetadataType_PreConnectionDataSizeKey, &size, 1);
  block.add(kClientChannelMetadataType_PreConnectionDataKey, data.data(), data.size());
  return block;
}

// Describes one received packet: the link it came on, then its traffic class.
ClientChannelMetadataBlock clientMetadataReceivedPacket(int8_t linkID, uint16_t trafficClass) {
  ClientChannelMetadataBlock block;
  const uint8_t link = static_cast<uint8_t>(linkID);
  block.add(kClientChannelMetadataType_PacketLinkID, &link, 1);
  // The device's memory order: least significant byte first.
  const uint8_t traffic[2] = {static_cast<uint8_t>(trafficClass), static_cast<uint8_t>(trafficClass >> 8)};
  block.add(kClientChannelMetadataType_TrafficClassKey, traffic, sizeof traffic);
  return block;
}

// Walks the client's fields in order and runs each as it is read, so commands ahead of a bad field
// have already taken effect. The link ID and traffic class are returned in the outcome instead of
// being acted on, and when either field is repeated the last one wins. A null link manager is
// allowed: the fields are still parsed and logged, and the callbacks still run.
ClientMetadataOutcome runClientMetadataCommands(::HVXLinkManager* links, const std::string& sessionID,
                                                const uint8_t* metadata, uint32_t metadataSize,
                                                const ClientMetadataCallbacks& callbacks) {
  ClientMetadataOutcome outcome;
  if (!metadata || metadataSize == 0) return outcome;
  // These two counts carry state from a size field to the data field that depends on it. They last
  // for this call alone, so both fields must arrive in the same metadata, size first. A later size
  // field replaces the earlier count.
  std::optional<uint8_t> flushCount;
  std::optional<uint8_t> preConnectionSize;
  HVXByteBuffer reader;
  HVXByteBufferInitForRead(&reader, metadata, metadataSize);
  uint8_t type = 0;
  const uint8_t* value = nullptr;
  uint16_t length = 0;
  while (HVXByteBufferReadField(&reader, &type, &value, &length)) {
    // The length check comes before the switch because the cases index into the value without
    // checking again.
    const std::optional<size_t> required = clientMetadataRequiredLength(type, flushCount, preConnectionSize);
    if (!required) {
      if (type == kClientChannelMetadataType_BasebandQueueFlushPayloadKey) {
        hvx::logDefault(kSessionLog,
                        "kClientChannelMetadataType_BasebandQueueFlushPayloadKey should know its size. needs "
                        "kClientChannelMetadataType_BasebandQueueFlushPayloadSizeKey");
      } else if (type == kClientChannelMetadataType_PreConnectionDataKey) {
        hvx::logDefault(kSessionLog,
                        "kClientChannelMetadataType_PreConnectionDataKey should know its size. needs "
                        "kClientChannelMetadataType_PreConnectionDataSizeKey");
      } else {
        hvx::logDefault(kSessionLog, "Unknown metadata type: %u", static_cast<uint64_t>(type));
      }
      // The reader has already moved past this field, so skipping it does not disturb the ones
      // that follow.
      continue;
    }
    // The match must be exact, and a longer field is skipped just like a shorter one. A size field
    // of the wrong length leaves its count unset, so the data field after it is turned away too.
    if (length != *required) {
      hvx::logDefault(kSessionLog, "%s should be %u bytes, not %u bytes, field: %u", clientMetadataTypeName(type),
                      static_cast<uint64_t>(*required), static_cast<uint64_t>(length), static_cast<uint64_t>(type));
      continue;
    }
    switch (type) {
      case kClientChannelMetadataType_PacketLinkID:
        // Link IDs travel as raw bytes and are signed in memory, so a byte of FF becomes -1.
        outcome.linkID = static_cast<int8_t>(value[0]);
        if (callbacks.verboseFunctionalLogging) {
          hvx::logDefault(kSessionLog, "got PacketLinkID %d [%013.6lf]", static_cast<int64_t>(*outcome.linkID),
                          HVXMonotonicTimeGetSeconds());
        }
        break;
      // Only logged, like the disconnected, access technology and maximum bitrate fields: neither
      // the outcome nor the link manager changes.
      case kClientChannelMetadataType_LinkConnected:
        hvx::logDefault(kSessionLog, "got connectedLinkID %d connectedLinkAttributes %u",
                        static_cast<int64_t>(static_cast<int8_t>(value[0])), static_cast<uint64_t>(value[1]));
        break;
      case kClientChannelMetadataType_LinkDisconnected:
        hvx::logDefault(kSessionLog, "got disconnectedLinkID %d", static_cast<int64_t>(static_cast<int8_t>(value[0])));
        break;
      case kClientChannelMetadataType_DefaultLinkID:
        hvx::logDefault(kSessionLog, "got defaultLinkID %d", static_cast<int64_t>(static_cast<int8_t>(value[0])));
        if (links) links->setDefaultUnderlyingLinkLinkID(sessionID, static_cast<int8_t>(value[0]));
        break;
      case kClientChannelMetadataType_RATChanged:
        hvx::logDefault(kSessionLog, "got ratType %u", static_cast<uint64_t>(value[0]));
        break;
      case kClientChannelMetadataType_BasebandRegistrationKey: {
        const int8_t linkID = static_cast<int8_t>(value[0]);
        // Byte 0 is the link ID, byte 1 the on or off flag, and the tag fills bytes 2 to 5, which
        // accounts for the six required bytes. Any nonzero flag means enabled.
        const uint32_t tag = clientMetadataU32(value + 2);
        if (links) links->setPacketNotificationFilterLinkIDUniqueTagIsEnabled(sessionID, linkID, tag, value[1] != 0);
        hvx::logDefault(kSessionLog, "got basebandRegKey %lu (linkID: %d)", static_cast<uint64_t>(tag),
                        static_cast<int64_t>(linkID));
        break;
      }
      case kClientChannelMetadataType_BasebandQueueFlushPayloadSizeKey:
        // Nothing is dropped yet; the count is kept so that the payload field can be measured
        // against it.
        flushCount = value[0];
        hvx::logDefault(kSessionLog, "got kClientChannelMetadataType_BasebandQueueFlushPayloadSizeKey %u",
                        static_cast<uint64_t>(value[0]));
        break;
      case kClientChannelMetadataType_BasebandQueueFlushPayloadKey: {
        // The count is known to be set here, since without it the required length would have been
        // absent and the field skipped. The entries start after the link ID byte, so with a count
        // of 3 they fill bytes 1 to 30.
        const std::vector<hvx::ValueDictionary> drops = clientMetadataDropDescriptors(value + 1, *flushCount);
        hvx::logDefault(kSessionLog, "got basebandQueueFlush %@", std::to_string(drops.size()) + " entries");
        if (links) links->dropIPPacketsLinkIDPayloadArray(sessionID, static_cast<int8_t>(value[0]), drops);
        break;
      }
      case kClientChannelMetadataType_DiscardLinkIDsKey: {
        std::vector<int8_t> linkIDs;
        // The field has ten fixed places and the first zero ends the list, so 3, 5, 0, 7 followed
        // by zeros yields just 3 and 5. A link ID of 0 therefore cannot be named, and ten nonzero
        // bytes are all taken.
        for (size_t i = 0; i < 10 && value[i] != 0; ++i) linkIDs.push_back(static_cast<int8_t>(value[i]));
        hvx::logDefault(kSessionLog, "got kClientChannelMetadataType_DiscardLinkIDsKey %@",
                        clientMetadataLinkIDList(linkIDs));
        if (links) links->stopKeepAliveLinkIDs(sessionID, linkIDs);
        break;
      }
      case kClientChannelMetadataType_PreConnectionDataSizeKey:
        preConnectionSize = value[0];
        hvx::logDefault(kSessionLog, "got kClientChannelMetadataType_PreConnectionDataSizeKey %u",
                        static_cast<uint64_t>(value[0]));
        break;
      case kClientChannelMetadataType_PreConnectionDataKey: {
        // Copies the bytes out of the metadata, so the callback gets data of its own and not a
        // view into the caller's buffer.
        const hvx::Data data(value, value + length);
        hvx::logDefault(kSessionLog, "got preConnectionData %@, size:%u bytes.", std::to_string(data.size()) + " bytes",
                        static_cast<uint64_t>(length));
        if (callbacks.sendPreConnectionData) callbacks.sendPreConnectionData(data);
        break;
      }
      case kClientChannelMetadataType_UpdateQoSIsGoodKey:
        // Byte 0 is the link ID and byte 1 the verdict, where any nonzero value counts as good.
        if (links) links->updateProtocolQualityOfServiceLinkIDIsGood(sessionID, static_cast<int8_t>(value[0]), value[1] != 0);
        hvx::logDefault(kSessionLog, "got updateQoSIsGood %@ (linkID: %d)", value[1] != 0 ? "YES" : "NO",
                        static_cast<int64_t>(static_cast<int8_t>(value[0])));
        break;
      case kClientChannelMetadataType_QueryRSSI: {
        hvx::logDefault(kSessionLog, "got kClientChannelMetadataType_QueryRSSI");
        // Starting from zero gives the callback defined numbers when there is no link manager to
        // ask. The query's single byte is required but not used.
        int32_t raw = 0;
        int32_t strength = 0;
        int32_t grade = 0;
        if (links) links->currentCellularSignalStrengthSignalRawSignalStrengthSignalGrade(sessionID, &raw, &strength, &grade);
        if (callbacks.cellularSignal) callbacks.cellularSignal(raw, strength, grade);
        break;
      }
      case kClientChannelMetadataType_TrafficClassKey:
        // Decoded with the most significant byte first, so bytes 01 02 give 0x0102.
        outcome.trafficClass = clientMetadataU16(value);
        if (callbacks.verboseFunctionalLogging) {
          hvx::logDefault(kSessionLog, "got trafficClass %u [%013.6lf]", static_cast<uint64_t>(*outcome.trafficClass),
                          HVXMonotonicTimeGetSeconds());
        }
        break;
      case kClientChannelMetadataType_MaxBitrateKey:
        // Byte 0 is the link ID and bytes 1 to 4 the bitrate, most significant byte first.
        hvx::logDefault(kSessionLog, "got maxBitrate %u (linkID: %d)", static_cast<uint64_t>(clientMetadataU32(value + 1)),
                        static_cast<int64_t>(static_cast<int8_t>(value[0])));
        break;
      // An unknown type does not get this far, because it has no required length and was skipped
      // above.
      default: break;
    }
  }
  return outcome;
}

}  // namespace hvx::sessions
