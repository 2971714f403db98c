/*
 * Drives a call or session link through its real receive, send, pair-selection and teardown paths,
 * with fakes standing in for the sub-links, the cellular monitor, the connection data and the
 * clock. The fixture builds a started link, registers candidate pairs on it, and invalidates the
 * links it made when a test ends. Packets enter through the link's receive callback or its send
 * method; results are read from the shared recording delegate, the fake sub-links' sent buffers,
 * the link's statistics and captured log text. Pair changes and packet calls run through
 * globalLinkOnTransport, and a pair must be registered before it can become default or be
 * announced.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "HVXAgent/globallink/api/HVXStunConnectionDataController.h"
#include "HVXAgent/globallink/commands/HVXGlobalLinkMessage.h"
#include "HVXAgent/globallink/link/GlobalLink.h"
#include "HVXAgent/globallink/support/HVXGlobalLinkKey.h"
#include "HVXAgent/links/api/HVXCellularLinkMonitor.h"
#include "platform/foundation/HVXByteCountFormat.h"
#include "platform/foundation/HVXDeviceProperties.h"
#include "platform/instances/Instances.h"
#include "platform/log/ScopedLogSink.h"
#include "platform/log/fake/RecordingLogSink.h"
#include "platform/messaging/UUIDData.h"
#include "platform/runtime/TestEngine.h"
#include "tests/HVXAgent/globallink/GlobalLinkTestAddresses.h"
#include "tests/HVXAgent/globallink/GlobalLinkTestSupport.h"

namespace {

using SessionGlobalLink = hvx::globallink::HVXGlobalLink;
using hvx::globallink_test::globalLinkOnTransport;
using hvx::globallink_test::globalLinkPacket;
using hvx::globallink_test::GlobalLinkFakeSubLinks;
using hvx::globallink_test::sa;
using hvx::globallink_test::v4;
using hvx::globallink_test::v6;

constexpr const char* kDataPathSessionID = "6F1C2A3B-4D5E-4F60-8172-93A4B5C6D7E8";
// Held in network byte order, so its two bytes in memory are 0x40 0x01 on any host. That is the
// order the expected wire heads and dataPathChannelData spell out by hand, and comparisons with
// the link's channel fields need no swap.
const uint16_t kDataPathRelayChannel = htons(0x4001);

// A copy of what was handed up, taken during the callback, so the checks do not depend on the
// packet buffer still existing or keeping its data pointer and length afterwards.
struct DataPathReceived {
  std::vector<uint8_t> bytes;
  int8_t linkID;
  uint8_t fromGlobalLink;
};

// Appends every event it records and never resets itself. The fixture shares one instance among
// all links of a test, so a test that builds several links has to clear a list, read its last
// entry, or count on totals that span the links.
class DataPathRecordingDelegate : public HVXLinkDelegate {
 public:
  void linkDidConnectForDeviceUniqueIDCbuuid(const std::shared_ptr<HVXLink>&, const OptionalID&,
                                             const OptionalID&) override {}
  void linkDidDisconnectForDeviceUniqueIDCbuuid(const std::shared_ptr<HVXLink>&, const OptionalID&,
                                                const OptionalID&) override {}
  bool linkDidReceivePacketFromDeviceUniqueIDCbuuid(const std::shared_ptr<HVXLink>&, HVXLinkPacketBuffer* packet,
                                                    const OptionalID&, const OptionalID&) override {
    // Reads from the packet's current data pointer, so a stripped channel header or trimmed
    // padding shows up here as missing bytes and a shorter length.
    received.push_back({std::vector<uint8_t>(packet->data, packet->data + packet->length), packet->linkID,
                        packet->fromGlobalLink});
    return true;
  }
  void linkDidDisconnectOverCloudCbuuid(const std::shared_ptr<HVXLink>&, const OptionalID&,
                                        const OptionalID&) override {
    ++disconnectedOverCloud;
  }
  void linkDidConnectUnderlyingLinkLocalAttributesRemoteAttributes(const std::shared_ptr<HVXLink>&, int8_t linkID,
                                                                   const hvx::ValueDictionary& local,
                                                                   const hvx::ValueDictionary& remote) override {
    connectedLinkIDs.push_back(linkID);
    localAttributes.push_back(local);
    remoteAttributes.push_back(remote);
  }
  void linkDidDefaultUnderlyingLinkChangeSucceededCurrentDefaultLinkID(const std::shared_ptr<HVXLink>&, bool succeeded,
                                                                       int8_t linkID) override {
    defaultChanges.emplace_back(succeeded, linkID);
  }

  std::vector<DataPathReceived> received;
  int disconnectedOverCloud = 0;
  std::vector<int8_t> connectedLinkIDs;
  std::vector<hvx::ValueDictionary> localAttributes;
  std::vector<hvx::ValueDictionary> remoteAttributes;
  std::vector<std::pair<bool, int8_t>> defaultChanges;
};

// Stands in for the cellular monitor and records which filter calls got through. A test must
// install it in Instances before the link asks for a monitor.
class DataPathCellularMonitor : public HVXCellularLinkMonitor {
 public:
  void addCellularLinkDelegate(const std::shared_ptr<HVXCellularLinkDelegate>&) override {}
  void removeCellularLinkDelegate(const std::shared_ptr<HVXCellularLinkDelegate>&) override {}
  bool setPacketNotificationFilterRemoteUniqueTag(const sockaddr*, const sockaddr*, uint32_t tag) override {
    filterTags.push_back(tag);
    return true;
  }
  void removePacketNotificationFilter() override { ++filterRemovals; }
  bool dropIPPacketsLocalAddressRemoteAddressIsRelay(const std::vector<hvx::ValueDictionary>&, const sockaddr*,
                                                     const sockaddr*, bool) override {
    return true;
  }
  void updateProtocolQualityOfServiceLocalAddress(bool, const sockaddr*) override {}
  // Writes through all three pointers without checking them, so a call carrying a null pointer
  // must be stopped by the link before it gets here.
  // CallOnlyOperationsReachTheMonitorOnlyForACallsKnownPair relies on that.
  void currentCellularSignalStrengthSignalStrengthSignalGrade(int32_t* raw, int32_t* strength,
                                                              int32_t* grade) override {
    *raw = -90;
    *strength = 3;
    *grade = 2;
  }
  std::optional<std::string> cellularDataInterfaceName() const override { return std::nullopt; }
  uint64_t radioAccessTechnology() const override { return 0; }
  uint32_t cellularMTU() const override { return mtu; }

  // Read afresh on each cellularMTU call, which lets a test change it between calculations on one
  // link. Zero is the case where the monitor has no usable value to offer.
  uint32_t mtu = 0;
  std::vector<uint32_t> filterTags;
  int filterRemovals = 0;
};

// Holds no connection data: lookups come back empty and the status is zero. Its one purpose is to
// note which tokens were removed, in order and with repeats kept; a missing token is noted as an
// empty entry.
class DataPathConnectionDataController : public ::HVXStunConnectionDataController {
 public:
  std::optional<hvx::Data> dataFromCandidatesToken(const std::vector<std::shared_ptr<HVXStunCandidate>>&,
                                                   const std::optional<std::string>&) override {
    return std::nullopt;
  }
  std::optional<std::vector<std::shared_ptr<HVXStunCandidate>>> candidatesFromDataToken(
      const hvx::Data&, const std::optional<std::string>&) override {
    return std::nullopt;
  }
  uint64_t deliveryStatus(const std::optional<std::string>&) const override { return 0; }
  void setDeliveryStatusStatus(const std::optional<std::string>&, uint64_t) override {}
  void removeData(const std::optional<std::string>& token) override { removed.push_back(token.value_or("")); }
  std::vector<std::string> removed;
};

// What a pair is made of: the local candidate's address, transport and radio technology, the
// remote external address and radio technology, and the relay channel (0 direct).
struct DataPathPairShape {
  // The fields are filled by position in the tables below, as local, remote, transport, local
  // radio, remote radio, channel. Reordering them would silently swap the two radio values, which
  // share a type.
  sockaddr_storage local;
  sockaddr_storage remote;
  int64_t transport = kHVXStunTransportUDP;
  uint64_t localRAT = 0;
  uint64_t remoteRAT = 0;
  // In network byte order, like kDataPathRelayChannel. A nonzero value is also what turns the pair
  // into a relay pair in dataPathPair.
  uint16_t channel = 0;
};

// Derives the candidate type from the channel alone: nonzero gives relay candidates at both ends,
// zero gives host candidates. The transport is taken as given, so a shape must set channel and
// transport consistently. The pair is detached until addPair registers it with a link.
std::shared_ptr<HVXStunCandidatePair> dataPathPair(const DataPathPairShape& shape) {
  const bool relay = shape.channel != 0;
  auto local = HVXStunCandidate::candidateWithTypeTransportRadioAccessTechnologyMtuIndexAddressExternal(
      relay ? HVXStunCandidate::kTypeRelay : HVXStunCandidate::kTypeHost, shape.transport, shape.localRAT, 1400, 7,
      sa(shape.local), sa(shape.local));
  auto remote = HVXStunCandidate::candidateWithTypeTransportRadioAccessTechnologyMtuIndexAddressExternal(
      relay ? HVXStunCandidate::kTypeRelay : HVXStunCandidate::kTypeHost, shape.transport, shape.remoteRAT, 1300, 0,
      sa(shape.remote), sa(shape.remote));
  auto pair = HVXStunCandidatePair::candidatePairWithLocalCandidateRemoteCandidateSessionID(local, remote, "relay-1");
  pair->setChannelNumber(shape.channel);
  return pair;
}

DataPathPairShape dataPathDirectShape() { return {v4("10.0.0.2", 5000), v4("198.51.100.7", 6000)}; }
// Differs from the direct shape in both local port and remote address, so the two pairs can live
// on one link and a received packet's addresses pick out exactly one of them. The remote radio
// value 8 reappears in the remote attributes check.
DataPathPairShape dataPathRelayShape(int64_t transport = kHVXStunTransportUDPRelay) {
  return {v4("10.0.0.2", 5001), v4("203.0.113.9", 3478), transport, 0, 8, kDataPathRelayChannel};
}

// Owns the clock, the fake sub-links, the delegate and the links made by makeLink. Links created
// in a test body without makeLink are not in links_ and must be invalidated by that test.
class GlobalLinkDataPathTest : public ::testing::Test {
 protected:
  // Moves the clock off its starting point, so a timestamp taken by a link can be told from a
  // field still at zero. The setup-time rows count their milestones back from this 100.
  void SetUp() override { engine_.advance(100); }
  // Invalidates before resetting the instances, because invalidation still reaches an installed
  // service: it removes the cached connection data through the controller. A test may have
  // invalidated its link already, so a second invalidate has to be harmless.
  void TearDown() override {
    globalLinkOnTransport([&] {
      for (auto& link : links_) link->invalidate();
    });
    hvx::Instances::resetForTesting();
  }
  // A started link (a call for client type 1), its default pair chosen from `defaultShape`.
  std::shared_ptr<SessionGlobalLink> makeLink(uint64_t clientType, const std::optional<DataPathPairShape>& defaultShape,
                                          const std::string& cbuuid = kDataPathSessionID) {
    auto link = SessionGlobalLink::create(std::nullopt, cbuuid, subLinks_.maker());
    // Set before the start, so that no callback caused by starting the link or choosing its
    // default pair goes unrecorded.
    link->setDelegate(delegate_);
    globalLinkOnTransport([&] {
      link->startWithOptions({{HVXGlobalLinkOptionClientTypeKey, hvx::Value(clientType)}});
      if (defaultShape) {
        // The pair is registered first and made default second. It is not announced as connected
        // here, so it has not been through the link ID assignment that
        // _notifyCandidatePairConnected performs.
        auto pair = addPair(*link, *defaultShape, HVXStunCandidatePair::kStateConnected);
        link->_updateDefaultCandidatePair(pair);
      }
    });
    // Keeps the link alive until TearDown. In table-driven tests the links of earlier rows
    // therefore still exist while later rows run, sharing the same delegate.
    links_.push_back(link);
    return link;
  }
  // Registers a pair everywhere the data path looks: the pair collection, the lookup by address
  // and channel, and, for a relay, the list of known channels. Skipping one step gives a pair that
  // exists but whose packets are not matched. Callers must already be on the transport.
  std::shared_ptr<HVXStunCandidatePair> addPair(SessionGlobalLink& link, const DataPathPairShape& shape, uint64_t state) {
    auto pair = dataPathPair(shape);
    pair->setState(state);
    link.addCandidatePair(pair);
    link._setChannelToCandidatePairLocalAddressRemoteAddressChannelNumber(pair, pair->local()->address(),
                                                                         pair->remote()->external(), shape.channel);
    if (shape.channel) HVXSimpleUInt16ListAdd(&link.channelNumberList(), shape.channel);
    return pair;
  }

  // Declared first so that it is destroyed last: members go in reverse order, and the links,
  // delegate and sub-links are gone before the engine that runs their work.
  platform::TestEngine engine_;
  GlobalLinkFakeSubLinks subLinks_;
  std::shared_ptr<DataPathRecordingDelegate> delegate_ = std::make_shared<DataPathRecordingDelegate>();
  std::vector<std::shared_ptr<SessionGlobalLink>> links_;
};

// Fills the rest with 0x33 up to the total length, so {0, 0, 0, 2} with length 16 gives four given
// bytes and twelve fillers. A length below the head's size would cut the head.
std::vector<uint8_t> dataPathBytes(std::initializer_list<uint8_t> head, size_t length) {
  std::vector<uint8_t> bytes(head);
  bytes.resize(length, 0x33);
  return bytes;
}

// The declared length and the actual payload are independent, which is how the padded and short
// cases are made. Declared 5 with payload 8 gives 12 bytes: 40 01 00 05 followed by eight 0x55.
std::vector<uint8_t> dataPathChannelData(uint16_t declared, size_t payload) {
  std::vector<uint8_t> bytes{0x40, 0x01, static_cast<uint8_t>(declared >> 8), static_cast<uint8_t>(declared)};
  bytes.resize(4 + payload, 0x55);
  return bytes;
}

}  // namespace

// Every kind of received buffer: what is handed up, with what length, and what is kept back.
TEST_F(GlobalLinkDataPathTest, TheDemultiplexerDeliversConsumesOrDropsEachKindOfBuffer) {
  // Exactly one STUN header: 20 bytes with a zero body length and the magic cookie at offset 4.
  // The row without the cookie has the same size and first four bytes, so the cookie alone decides
  // between consuming and delivering.
  const std::vector<uint8_t> stun = dataPathBytes({0x01, 0x01, 0x00, 0x00, 0x21, 0x12, 0xA4, 0x42}, 20);
  // The 16-byte probes are kept back, yet the same start with 17 bytes is delivered. Channel data
  // is cut to its declared length: 5 declared with 8 present hands up 5, and 8 with 12 hands up 8,
  // while 6 with 7 and 10 with 8 hand up nothing.
  struct Row {
    const char* name;
    std::vector<uint8_t> bytes;
    bool fromRelayPair;
    uint64_t clientType;
    // True does not mean delivered: consumed and dropped buffers return true as well, and the
    // empty buffer is the one case that returns false.
    bool returns;
    int64_t deliveredLength;  // -1: not handed up
  } rows[] = {
      {"empty", {}, false, 0, false, -1},
      {"3 bytes", {1, 2, 3}, false, 0, true, 3},
      {"16 bytes, Nexnat response", dataPathBytes({0, 0, 0, 2}, 16), false, 0, true, -1},
      {"16 bytes, other probe", dataPathBytes({0, 0, 0, 1}, 16), false, 0, true, -1},
      {"17 bytes, probe start", dataPathBytes({0, 0, 0, 1}, 17), false, 0, true, 17},
      {"20 bytes with the cookie", stun, false, 0, true, -1},
      {"20 bytes without the cookie", dataPathBytes({0x01, 0x01, 0, 0, 1, 2, 3, 4}, 20), false, 0, true, 20},
      {"channel data, exact", dataPathChannelData(7, 7), true, 0, true, 7},
      {"channel data 5 padded to 8", dataPathChannelData(5, 8), true, 0, true, 5},
      {"channel data 8 with 12", dataPathChannelData(8, 12), true, 0, true, 8},
      {"channel data 6 with 7", dataPathChannelData(6, 7), true, 0, true, -1},
      {"channel data 10 with 8", dataPathChannelData(10, 8), true, 0, true, -1},
      {"DE AD BE EF, not a call", dataPathBytes({0xDE, 0xAD, 0xBE, 0xEF}, 8), false, 0, true, 8},
      {"DE AD BE EF, a call", dataPathBytes({0xDE, 0xAD, 0xBE, 0xEF}, 8), false, 1, true, 8},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The delegate outlives the row, so without this the size check would also count the packets
    // of earlier rows.
    delegate_->received.clear();
    auto link = makeLink(row.clientType, dataPathDirectShape());
    // The default pair is direct in every row. Relay rows add a second pair and send from its
    // addresses, so they exercise a path that is known but not the default.
    const DataPathPairShape source = row.fromRelayPair ? dataPathRelayShape() : dataPathDirectShape();
    globalLinkOnTransport([&] {
      if (row.fromRelayPair) addPair(*link, source, HVXStunCandidatePair::kStateConnected);
    });
    const double incomingBefore = link->lastIncomingPacket();
    // Time must move between reading the old activity time and receiving. Otherwise a fresh stamp
    // would equal the old one and the comparison below could not see it.
    engine_.advance(1);
    auto packet = globalLinkPacket(row.bytes, 15, &source.local, &source.remote);
    bool returned = false;
    globalLinkOnTransport([&] {
      returned = link->linkDidReceivePacketFromDeviceUniqueIDCbuuid(link->udpLink(), packet.get(), std::nullopt,
                                                                    std::string(kDataPathSessionID));
    });
    EXPECT_EQ(returned, row.returns);
    const hvx::ValueDictionary stats = link->copyLinkStatsDict();
    // Reception is counted before the buffer is sorted: a packet that is consumed or dropped still
    // counts, with its full size. Channel data 5 padded to 8 counts 12 bytes although 5 are
    // delivered.
    EXPECT_EQ(stats.find("packetsReceived")->as<uint64_t>(), row.bytes.empty() ? 0u : 1u);
    EXPECT_EQ(stats.find("bytesReceived")->as<uint64_t>(), row.bytes.size());
    if (row.deliveredLength < 0) {
      EXPECT_TRUE(delegate_->received.empty());
      continue;
    }
    ASSERT_EQ(delegate_->received.size(), 1u);
    EXPECT_EQ(delegate_->received[0].bytes.size(), static_cast<size_t>(row.deliveredLength));
    EXPECT_EQ(delegate_->received[0].fromGlobalLink, 1);
    // True for the last row alone. The same DE AD BE EF bytes on a link that is not a call are
    // ordinary data and do move the activity time. Indexing the first byte is fine here because
    // the empty row has already left through the continue.
    const bool baseband = row.clientType == 1 && row.bytes[0] == 0xDE;
    if (!row.fromRelayPair) {
      // The default path's activity time moves for everything but baseband notifications.
      EXPECT_EQ(link->lastIncomingPacket() != incomingBefore, !baseband);
    }
  }
}

// Two packets go in and both calls return true, so the delegate's list is what tells them apart:
// the one from an unknown remote is missing, and the relay one arrives without its channel header
// and carrying link ID 1.
TEST_F(GlobalLinkDataPathTest, PacketsOfNoKnownPathAreDroppedAndACallStampsThePairsLinkID) {
  auto link = makeLink(1, dataPathDirectShape());
  std::shared_ptr<HVXStunCandidatePair> relay;
  globalLinkOnTransport([&] {
    relay = addPair(*link, dataPathRelayShape(), HVXStunCandidatePair::kStateConnected);
    // This is the first announcement on the link, so the relay pair receives link ID 1. The
    // default direct pair was registered but never announced and has not used up an ID.
    link->_notifyCandidatePairConnected(relay->candidatePairToken());
  });
  // Shares its local address and port with the default pair and differs only at the remote end, so
  // matching on the local side alone would wrongly accept it.
  const DataPathPairShape stranger{v4("10.0.0.2", 5000), v4("192.0.2.200", 1)};
  auto unknown = globalLinkPacket({1, 2, 3, 4, 5}, 15, &stranger.local, &stranger.remote);
  const DataPathPairShape relayShape = dataPathRelayShape();
  auto onRelay = globalLinkPacket(dataPathChannelData(4, 4), 15, &relayShape.local, &relayShape.remote);
  globalLinkOnTransport([&] {
    EXPECT_TRUE(link->linkDidReceivePacketFromDeviceUniqueIDCbuuid(link->udpLink(), unknown.get(), {}, {}));
    EXPECT_TRUE(link->linkDidReceivePacketFromDeviceUniqueIDCbuuid(link->udpLink(), onRelay.get(), {}, {}));
  });
  ASSERT_EQ(delegate_->received.size(), 1u);
  EXPECT_EQ(delegate_->received[0].linkID, 1);
  EXPECT_EQ(delegate_->received[0].bytes, std::vector<uint8_t>(4, 0x55));
}

// What each path puts on the wire: the channel header, the stream relays' 0x14 padding, the
// sub-link chosen, and the refusals that free the buffer.
TEST_F(GlobalLinkDataPathTest, SendsFrameAndPadByTransportAndRefuseBuffersWithoutRoom) {
  // Stream relays pad header plus payload to a multiple of four: 4 + 5 = 9 goes out as 12, 4 + 6 =
  // 10 as 12, and 4 + 8 = 12 gains nothing. The UDP relay sends its 9 bytes as they are. In the
  // tailroom row, headroom and payload together fill the whole storage, so the header fits but no
  // padding byte does.
  struct Row {
    const char* name;
    std::optional<DataPathPairShape> path;
    size_t payload;
    size_t headroom;
    HVXLinkSendResult result;
    // Compared with each fake's linkTypeString. Refused rows use an empty name that matches none,
    // so all four sub-links are then checked to have sent nothing.
    const char* subLink;  // where it went
    std::vector<uint8_t> wireHead;
    size_t wireLength;
  } rows[] = {
      {"direct", dataPathDirectShape(), 5, 15, HVXLinkSendResultSuccess, "udp", {0x66}, 5},
      {"UDP relay", dataPathRelayShape(kHVXStunTransportUDPRelay), 5, 15, HVXLinkSendResultSuccess, "udp",
       {0x40, 0x01, 0x00, 0x05}, 9},
      {"TCP relay", dataPathRelayShape(kHVXStunTransportTCPRelay), 5, 15, HVXLinkSendResultSuccess, "tcp",
       {0x40, 0x01, 0x00, 0x05}, 12},
      {"TLS relay", dataPathRelayShape(kHVXStunTransportSSLRelay), 6, 15, HVXLinkSendResultSuccess, "tcpSSL",
       {0x40, 0x01, 0x00, 0x06}, 12},
      {"TCP relay, aligned", dataPathRelayShape(kHVXStunTransportTCPRelay), 8, 15, HVXLinkSendResultSuccess, "tcp",
       {0x40, 0x01, 0x00, 0x08}, 12},
      {"relay without headroom", dataPathRelayShape(), 5, 0, HVXLinkSendResultInvalidParameter, "", {}, 0},
      {"TCP relay without tailroom", dataPathRelayShape(kHVXStunTransportTCPRelay),
       kHVXLinkPacketBufferStorageSize - 15, 15,
       HVXLinkSendResultInvalidParameter, "", {}, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // New fakes for each row, so the sent lists hold this row's packet alone. They must be in
    // place before makeLink, which hands their maker to the link.
    GlobalLinkFakeSubLinks fresh;
    subLinks_ = fresh;
    auto link = makeLink(0, row.path);
    // Ownership passes to the link with the send, whether it succeeds or is refused, so the
    // pointer must not be touched afterwards.
    HVXLinkPacketBuffer* packet = globalLinkPacket(std::vector<uint8_t>(row.payload, 0x66), row.headroom).release();
    // Starts as a value no row expects, so a send that never ran cannot pass for a result.
    HVXLinkSendResult result = HVXLinkSendResultUnknownError;
    globalLinkOnTransport([&] { result = link->sendPacketBufferToDeviceUniqueIDCbuuid(packet, {}, {}); });
    EXPECT_EQ(result, row.result);
    for (const auto& sub : {subLinks_.udp, subLinks_.udpv6, subLinks_.tcp, subLinks_.tcpSSL}) {
      if (sub->linkTypeString() != row.subLink) {
        EXPECT_TRUE(sub->sent.empty()) << sub->linkTypeString();
        continue;
      }
      ASSERT_EQ(sub->sent.size(), 1u);
      const std::vector<uint8_t>& wire = sub->sent[0];
      ASSERT_EQ(wire.size(), row.wireLength);
      EXPECT_TRUE(std::equal(row.wireHead.begin(), row.wireHead.end(), wire.begin()));
      // A head longer than one byte marks a relay row, where the frame is the 4-byte channel
      // header plus the payload. For the TCP relay that is 9, so bytes 9, 10 and 11 must be 0x14;
      // for the direct row the loop has nothing to check.
      const size_t framed = row.wireHead.size() > 1 ? 4 + row.payload : row.payload;
      for (size_t i = framed; i < wire.size(); ++i) EXPECT_EQ(wire[i], 0x14) << i;
    }
    // The count covers header and padding, so 5 payload bytes over the TCP relay add 12. The
    // fallback 99 matches no expected total and makes an unreadable statistic fail.
    const uint64_t sent = link->copyLinkStatsDict().find("bytesSent")->as<uint64_t>().value_or(99);
    EXPECT_EQ(sent, row.result == HVXLinkSendResultSuccess ? row.wireLength : 0u);
  }
}

TEST_F(GlobalLinkDataPathTest, RefusedSendsCountNothingAndGiveACallerOwnedBufferBackAsItCame) {
  auto link = makeLink(1, dataPathRelayShape(kHVXStunTransportTCPRelay));
  // The refusal comes from the sub-link, after the link has framed the packet, so there is a
  // header and padding to take back. A refusal for lack of room would not test that.
  subLinks_.tcp->result = HVXLinkSendResultBufferFull;
  auto owned = globalLinkPacket(std::vector<uint8_t>(5, 0x66));
  // The unique_ptr keeps ownership, so the link must not free this buffer on any outcome; doing so
  // would free it twice.
  owned->callerOwned = 1;
  uint8_t* data = owned->data;
  // A link ID no pair has: refused, and a buffer the link owns is freed (the leak check sees it).
  HVXLinkPacketBuffer* stray = globalLinkPacket({1, 2, 3}).release();
  stray->linkID = 9;
  globalLinkOnTransport([&] {
    EXPECT_EQ(link->sendPacketBufferToDeviceUniqueIDCbuuid(owned.get(), {}, {}), HVXLinkSendResultBufferFull);
    EXPECT_EQ(link->sendPacketBufferToDeviceUniqueIDCbuuid(stray, {}, {}), HVXLinkSendResultInvalidParameter);
  });
  // The data pointer and the length must both be back at their values from before the framing. A
  // caller that retries with the same buffer would otherwise send a header inside a header.
  EXPECT_EQ(owned->data, data);
  EXPECT_EQ(owned->length, 5);
  EXPECT_EQ(link->copyLinkStatsDict().find("packetsSent")->as<uint64_t>(), 0u);
  EXPECT_EQ(link->lastOutgoingPacket(), 0);
}

TEST_F(GlobalLinkDataPathTest, HeaderOverheadAndLinkTypeFollowTheDefaultPair) {
  DataPathPairShape v6Direct{v6("2001:db8::2", 5000), v6("2001:db8::9", 6000)};
  DataPathPairShape v6Relay{v6("2001:db8::2", 5001), v6("2001:db8::7", 3478), kHVXStunTransportUDPRelay, 0, 8,
                           kDataPathRelayChannel};
  DataPathPairShape cellular = dataPathDirectShape();
  // The link type follows the local radio value: nonzero here gives the WWAN type. The relay rows
  // have remote radio value 8 and still expect the WiFi type, so the far end plays no part.
  cellular.localRAT = 5;
  struct Row {
    const char* name;
    std::optional<DataPathPairShape> path;
    // IP header plus 8 bytes of UDP, plus 4 for the channel header on a relay: 20 + 8 = 28 and 32
    // for IPv4, 40 + 8 = 48 and 52 for IPv6. Without a default pair the answer is 255.
    uint64_t overhead;
    HVXLinkType type;
  } rows[] = {
      {"no default", std::nullopt, 255, HVXLinkTypeNone},
      {"direct IPv4", dataPathDirectShape(), 28, HVXLinkTypeTrexaWiFi},
      {"relay IPv4", dataPathRelayShape(), 32, HVXLinkTypeTrexaWiFi},
      {"direct IPv6", v6Direct, 48, HVXLinkTypeTrexaWiFi},
      {"relay IPv6", v6Relay, 52, HVXLinkTypeTrexaWiFi},
      {"cellular", cellular, 28, HVXLinkTypeTrexaWWAN},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto link = makeLink(0, row.path);
    EXPECT_EQ(link->headerOverhead(), row.overhead);
    globalLinkOnTransport([&] { EXPECT_EQ(link->defaultLinkType(), row.type); });
  }
}

TEST(GlobalLinkFramingTest, TheRelayStreamFramingCutsKnownChannelsAndStunAndRefusesTheRest) {
  HVXSimpleUInt16List channels;
  HVXSimpleUInt16ListInit(&channels, 16);
  HVXSimpleUInt16ListAdd(&channels, kDataPathRelayChannel);
  struct Row {
    const char* name;
    std::vector<uint8_t> bytes;
    // A positive value is the size of the whole packet and may exceed the bytes in hand: a 4-byte
    // channel header declaring 5 gives 9, and a 20-byte STUN header declaring 8 gives 28. A prefix
    // too short to judge gives -1, and a start that is neither a known channel nor STUN gives -2.
    int64_t length;
    bool channelData;
  } rows[] = {
      {"3 bytes", {0x40, 0x01, 0x00}, -1, false},
      {"known channel", {0x40, 0x01, 0x00, 0x05}, 9, true},
      {"0x40 not a channel", {0x40, 0x02, 0x00, 0x05}, -2, false},
      {"0x7F", {0x7F, 0x00, 0x00, 0x00}, -2, false},
      {"0x80", {0x80, 0x00, 0x00, 0x00}, -2, false},
      {"0xFF", {0xFF, 0xFF, 0x00, 0x00}, -2, false},
      {"19-byte STUN prefix", dataPathBytes({0x01, 0x01, 0x00, 0x08}, 19), -1, false},
      {"STUN header", dataPathBytes({0x01, 0x01, 0x00, 0x08}, 20), 28, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Starts as the opposite of the expected value, so the function has to write the flag in every
    // case, including those returning -1 or -2.
    bool channelData = !row.channelData;
    EXPECT_EQ(HVXGlobalLinkRelayStreamPacketLength(channels, row.bytes.data(), row.bytes.size(), &channelData),
              row.length);
    EXPECT_EQ(channelData, row.channelData);
  }
  // The list is a plain C-style structure with no destructor to rely on, so Init needs this
  // matching Destroy.
  HVXSimpleUInt16ListDestroy(&channels);
}

TEST_F(GlobalLinkDataPathTest, TheBetterPairRulesEachWinAlone) {
  auto link = makeLink(0, std::nullopt);
  auto direct = [](const char* local, const char* remote, uint64_t localRAT = 0, uint64_t remoteRAT = 0) {
    return DataPathPairShape{v4(local, 5000), v4(remote, 6000), kHVXStunTransportUDP, localRAT, remoteRAT, 0};
  };
  DataPathPairShape relayWiFi = dataPathRelayShape();
  DataPathPairShape relayCellular = dataPathRelayShape();
  relayCellular.localRAT = 5;
  // Only the local end is IPv6. The remote matches the rival's, so the local address family is the
  // one thing that separates the two pairs.
  DataPathPairShape directV6{v6("2001:db8::2", 5000), v4("198.51.100.7", 6000)};
  struct Row {
    const char* name;
    DataPathPairShape current;
    DataPathPairShape candidate;
    bool better;
  } rows[] = {
      {"direct over cellular beats relay over Wi-Fi", relayWiFi, direct("10.0.0.2", "198.51.100.7", 5), true},
      {"relay over cellular loses to direct Wi-Fi", direct("10.0.0.2", "198.51.100.7"), relayCellular, false},
      {"IPv4 beats IPv6", directV6, direct("10.0.0.2", "198.51.100.7"), true},
      {"private both ends beats private to public", direct("192.168.1.2", "198.51.100.7"),
       direct("10.0.0.5", "10.0.0.9"), true},
      {"private both ends does not beat private both ends", direct("172.20.0.1", "172.31.255.1"),
       direct("192.168.0.2", "192.168.0.3"), false},
      {"172.32 is not private", direct("192.168.1.2", "198.51.100.7"), direct("172.32.0.1", "172.32.0.2"), false},
      {"a non-cellular remote beats a cellular one", direct("10.0.0.2", "198.51.100.7", 0, 8),
       direct("10.0.0.2", "198.51.100.8", 0, 0), true},
      {"local cellular loses to Wi-Fi", direct("10.0.0.2", "198.51.100.7"), direct("10.0.0.3", "198.51.100.7", 5),
       false},
      {"local Wi-Fi beats cellular", direct("10.0.0.3", "198.51.100.7", 5), direct("10.0.0.2", "198.51.100.7"),
       true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The order of arguments matters: current first, candidate second. Both pairs are built on the
    // spot and never added to the link, so the verdict rests on the pairs themselves.
    EXPECT_EQ(link->_isBetterCandidatePairNewCandidatePair(*dataPathPair(row.current), *dataPathPair(row.candidate)),
              row.better);
  }
}

TEST_F(GlobalLinkDataPathTest, TheLocalMTUTakesACellularMTUOnlyBetweenOneAndTheBase) {
  auto monitor = std::make_shared<DataPathCellularMonitor>();
  hvx::Instances::installForTesting<HVXCellularLinkMonitor>(monitor);
  auto link = makeLink(0, std::nullopt);
  // The base is 1422 for IPv4 and 1232 for IPv6, and a relay then takes off 4. A cellular 1300
  // over an IPv4 relay gives 1296; 0 falls back to 1422 - 4 = 1418; 1500 is above the base and
  // gives 1422. For IPv6, 1200 is taken as it is, while 1233 is one too many and gives 1232. Off
  // cellular the monitor's value is ignored.
  struct Row {
    bool ipv6, cellular, relay;
    uint32_t cellularMTU, expected;
  } rows[] = {
      {false, true, true, 1300, 1296}, {false, true, true, 0, 1418},    {false, true, false, 1500, 1422},
      {false, false, false, 1300, 1422}, {true, false, true, 1300, 1228}, {true, true, false, 1200, 1200},
      {true, true, false, 1233, 1232},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message() << row.ipv6 << row.cellular << row.relay << " " << row.cellularMTU);
    monitor->mtu = row.cellularMTU;
    EXPECT_EQ(link->_calculateLocalMTUIsCellularIsRelay(row.ipv6, row.cellular, row.relay), row.expected);
  }
}

TEST_F(GlobalLinkDataPathTest, ACallsFirstConnectedPairGetsLinkIDOneAndIsTheDefaultUnderlyingLink) {
  auto link = makeLink(1, std::nullopt);
  globalLinkOnTransport([&] {
    auto relay = addPair(*link, dataPathRelayShape(), HVXStunCandidatePair::kStateConnected);
    auto direct = addPair(*link, dataPathDirectShape(), HVXStunCandidatePair::kStateSucceeded);
    link->_notifyCandidatePairConnected("no such token");  // uses up a link ID
    link->_notifyCandidatePairConnected(relay->candidatePairToken());
    link->_notifyCandidatePairConnected(direct->candidatePairToken());
  });
  // The unknown token took ID 1 without producing a callback, so the real pairs get 2 and 3. No
  // default change is reported either: that goes with link ID 1, not with whichever pair connects
  // first.
  EXPECT_EQ(delegate_->connectedLinkIDs, (std::vector<int8_t>{2, 3}));
  EXPECT_TRUE(delegate_->defaultChanges.empty());

  // IDs are counted per link, so this one starts again at 1 although it reports to the same
  // delegate. The earlier link added nothing to defaultChanges, which makes the single entry below
  // this link's own.
  auto fresh = makeLink(1, std::nullopt);
  globalLinkOnTransport([&] {
    auto relay = addPair(*fresh, dataPathRelayShape(), HVXStunCandidatePair::kStateConnected);
    fresh->_notifyCandidatePairConnected(relay->candidatePairToken());
  });
  ASSERT_EQ(delegate_->defaultChanges.size(), 1u);
  EXPECT_EQ(delegate_->defaultChanges[0], std::make_pair(true, int8_t{1}));
  EXPECT_EQ(fresh->defaultLinkID(), 1);
  // The last entry is used because the first link's two connections are still at the front of the
  // list.
  const hvx::ValueDictionary& local = delegate_->localAttributes.back();
  EXPECT_EQ(local.find(HVXGlobalLinkAttributeIPFamilyKey)->as<int64_t>(), 1);
  EXPECT_EQ(local.find(HVXGlobalLinkAttributeTransportKey)->as<int64_t>(), 2);
  EXPECT_EQ(delegate_->remoteAttributes.back().find(HVXGlobalLinkAttributeRATKey)->as<uint64_t>(), 8u);
}

TEST_F(GlobalLinkDataPathTest, DiscardingOnlyDirectPairsReportsTheLinkDisconnectedAtOnce) {
  auto link = makeLink(0, std::nullopt);
  std::shared_ptr<HVXStunCandidatePair> direct;
  globalLinkOnTransport([&] {
    // Added but never announced or made default, so the disconnect below comes from discarding the
    // pairs and not from losing a chosen path.
    direct = addPair(*link, dataPathDirectShape(), HVXStunCandidatePair::kStateSucceeded);
    link->_discardAllCandidatePairs();
  });
  EXPECT_EQ(direct->state(), HVXStunCandidatePair::kStateDisconnected);
  EXPECT_EQ(link->state(), HVXLinkStateDisconnected);
  EXPECT_EQ(delegate_->disconnectedOverCloud, 1);

  auto withRelay = makeLink(0, std::nullopt);
  globalLinkOnTransport([&] {
    addPair(*withRelay, dataPathDirectShape(), HVXStunCandidatePair::kStateSucceeded);
    addPair(*withRelay, dataPathRelayShape(), HVXStunCandidatePair::kStateConnected);
    withRelay->_discardAllCandidatePairs();
  });
  EXPECT_NE(withRelay->state(), HVXLinkStateDisconnected);  // waits for the relay's release
  // Still the one report from the first link. The delegate is shared, so a report from withRelay
  // would have raised this to 2.
  EXPECT_EQ(delegate_->disconnectedOverCloud, 1);
}

TEST_F(GlobalLinkDataPathTest, TheControlMessageKeyIsTheSessionsUUIDOrDerivedFromPairingMaterial) {
  auto recording = std::make_shared<hvx::RecordingLogSink>();
  // Installed before the links are created, so a warning is caught whether it is logged at
  // creation or when the key is first asked for.
  hvx::ScopedLogSink sink(recording);
  const std::string pairedID(kHVXDefaultPairedDeviceID);
  const hvx::Data material{1, 2, 3, 4, 5, 6, 7, 8};

  // Created directly because makeLink takes neither a device ID nor a source of pairing material.
  // An ordinary session ID yields its own UUID bytes as the key and gives no warning.
  auto session = SessionGlobalLink::create(std::nullopt, kDataPathSessionID, subLinks_.maker());
  EXPECT_EQ(session->controlMessageKey(), HVXGetUUIDData(kDataPathSessionID));
  EXPECT_FALSE(recording->containsText("no pairing key material"));

  auto derived = SessionGlobalLink::create("device", pairedID, subLinks_.maker(), [&] { return material; });
  ASSERT_TRUE(derived->controlMessageKey());
  EXPECT_EQ(derived->controlMessageKey()->size(), 16u);
  // The link must derive exactly what the shared key function gives for the same identifier and
  // material, and the next check makes sure that this is not just the plain UUID bytes.
  EXPECT_EQ(derived->controlMessageKey(), HVXGlobalLinkKeyForDeviceIdentifier(pairedID, material));
  EXPECT_NE(derived->controlMessageKey(), HVXGetUUIDData(pairedID));
  EXPECT_FALSE(recording->containsText("no pairing key material"));

  // With no material the key falls back to the identifier's UUID bytes, and the fallback is
  // logged.
  auto plain = SessionGlobalLink::create("device", pairedID, subLinks_.maker(), [] { return std::nullopt; });
  EXPECT_EQ(plain->controlMessageKey(), HVXGetUUIDData(pairedID));
  size_t warnings = 0;
  // Counts records instead of asking whether the text occurs, so a repeated warning fails as well
  // as a missing one.
  for (const auto& record : recording->records()) warnings += record.text.find("no pairing key material") != std::string::npos;
  EXPECT_EQ(warnings, 1u);
  // These links are not in links_, so TearDown will not invalidate them.
  for (const std::shared_ptr<SessionGlobalLink>& link : {session, derived, plain}) globalLinkOnTransport([&] { link->invalidate(); });
}

TEST_F(GlobalLinkDataPathTest, AReportOverNoElapsedTimeShowsRateZero) {
  auto link = makeLink(0, dataPathDirectShape());
  std::optional<std::string> first, second;
  globalLinkOnTransport([&] {
    // One time value serves both reports, so the second covers an interval of zero. The 100 bytes
    // sent in between make the numerator nonzero, and a plain division would not come out as the
    // expected 0.
    const double now = 200;
    first = link->generateLinkReportIsCurrentLink(now, true);
    link->sendPacketBufferToDeviceUniqueIDCbuuid(globalLinkPacket(std::vector<uint8_t>(100, 1)).release(), {}, {});
    second = link->generateLinkReportIsCurrentLink(now, false);
  });
  ASSERT_TRUE(first);
  ASSERT_TRUE(second);
  // The search is confined to position 0, so this is a starts-with test; the leading star goes
  // with the report made for the current link.
  EXPECT_EQ(first->rfind("* GlobalLink(", 0), 0u);
  EXPECT_NE(second->find(" " + HVXFormatByteCountDecimal(0) + "bps"), std::string::npos) << *second;
  EXPECT_NE(second->find("Tx      1 pkts"), std::string::npos) << *second;
}

TEST_F(GlobalLinkDataPathTest, InvalidationDropsTheCachedConnectionDataAndNothingRunsAfterIt) {
  auto controller = std::make_shared<DataPathConnectionDataController>();
  // Must be installed before the link is invalidated, since that is when the cached data is
  // removed. The removal is keyed by the session ID the link was created with.
  hvx::Instances::installForTesting<::HVXStunConnectionDataController>(controller);
  auto link = makeLink(0, dataPathDirectShape());
  globalLinkOnTransport([&] { link->invalidate(); });
  EXPECT_EQ(controller->removed, (std::vector<std::string>{kDataPathSessionID}));
  EXPECT_TRUE(subLinks_.udp->invalidated && subLinks_.tcp->invalidated && subLinks_.tcpSSL->invalidated);
  // Receiving leaves the buffer with its owner, hence the unique_ptr here, while the buffer given
  // to the send below is released to the link, which disposes of it despite the refusal.
  auto packet = globalLinkPacket({1, 2, 3});
  globalLinkOnTransport([&] {
    EXPECT_EQ(link->sendPacketBufferToDeviceUniqueIDCbuuid(globalLinkPacket({1}).release(), {}, {}),
              HVXLinkSendResultNotConnected);
    link->linkDidReceivePacketFromDeviceUniqueIDCbuuid(link->udpLink(), packet.get(), {}, {});
  });
  EXPECT_TRUE(subLinks_.udp->sent.empty());
  EXPECT_TRUE(delegate_->received.empty());
}

TEST_F(GlobalLinkDataPathTest, CallOnlyOperationsReachTheMonitorOnlyForACallsKnownPair) {
  auto monitor = std::make_shared<DataPathCellularMonitor>();
  hvx::Instances::installForTesting<HVXCellularLinkMonitor>(monitor);
  auto session = makeLink(0, std::nullopt);
  auto call = makeLink(1, std::nullopt);
  int32_t raw = 0, strength = 0, grade = 0;
  globalLinkOnTransport([&] {
    auto relay = addPair(*call, dataPathRelayShape(), HVXStunCandidatePair::kStateConnected);
    // As the first announcement on this link, it gives the relay pair link ID 1, the ID the filter
    // calls below refer to.
    call->_notifyCandidatePairConnected(relay->candidatePairToken());
    // Of the three tags, 7 is stopped because the link is not a call, 8 because no pair has link
    // ID 5, and 9 alone reaches the monitor.
    session->setPacketNotificationFilterUniqueTagIsEnabled(1, 7, true);
    call->setPacketNotificationFilterUniqueTagIsEnabled(5, 8, true);  // no such pair
    call->setPacketNotificationFilterUniqueTagIsEnabled(1, 9, true);
    // Enabling the filter also records the pair's channel as the baseband one, and disabling it
    // sets that back to 0, as checked after the block.
    EXPECT_EQ(call->basebandPacketChannelNumber(), kDataPathRelayChannel);
    call->setPacketNotificationFilterUniqueTagIsEnabled(1, 9, false);
    // One null output holds back the whole query, so raw stays 0 even though its own pointer is
    // good. The session's query on the next line has three good pointers and is stopped by the
    // client type.
    call->currentCellularSignalStrengthSignalStrengthSignalGrade(&raw, nullptr, &grade);
    session->currentCellularSignalStrengthSignalStrengthSignalGrade(&raw, &strength, &grade);
  });
  EXPECT_EQ(monitor->filterTags, (std::vector<uint32_t>{9}));
  EXPECT_EQ(monitor->filterRemovals, 1);
  EXPECT_EQ(call->basebandPacketChannelNumber(), 0);
  EXPECT_EQ(raw, 0);
  globalLinkOnTransport([&] { call->currentCellularSignalStrengthSignalStrengthSignalGrade(&raw, &strength, &grade); });
  EXPECT_EQ(raw, -90);
  EXPECT_EQ(grade, 2);
}

// The setup-time line of the first client packet adds only the milestones that are set.
TEST_F(GlobalLinkDataPathTest, TheSetupTimeReportCountsOnlyMilestonesThatAreSet) {
  // For a receiver the phases add up: 250 + 250 + 500 = 1000 ms. For an initiator whose key
  // exchange starts after the bind, the invite phase runs to 99.5 and gives 1500 ms, and both the
  // total and session_connected are measured from 99.5. A phase with an unset end reads 0 ms, not
  // a huge span from time zero. Quarter seconds are exact in binary, so no rounding blurs the
  // text.
  struct Row {
    const char* name;
    bool initiator;
    SessionGlobalLink::SetupMilestones milestones;  // seconds before the first packet at 100
    const char* expected;
  } rows[] = {
      {"receiver, all set",
       false,
       {.allocbindStartTime = 99.0, .allocbindEndTime = 99.25, .linkConnectTime = 99.5},
       "got first client packet 1000 ms after Accept. (Initiator:NO, localRAT:NONE, remoteRAT:NONE, allocbind:250 ms, "
       "session_connected:250 ms, wait_after:500 ms, realloc:NO)."},
      {"receiver, never bound",
       false,
       {.linkConnectTime = 99.5},
       "got first client packet 500 ms after Accept. (Initiator:NO, localRAT:NONE, remoteRAT:NONE, allocbind:0 ms, "
       "session_connected:0 ms, wait_after:500 ms, realloc:NO)."},
      {"initiator, key exchange after the bind",
       true,
       {.inviteSentTime = 98.0, .allocbindEndTime = 99.25, .linkConnectTime = 99.75, .skeStartTime = 99.5},
       "got first client packet 500 ms after Accept. (Initiator:YES, localRAT:NONE, remoteRAT:NONE, invite_time:1500 ms, "
       "session_connected:250 ms, wait_after:250 ms, realloc:NO)."},
      {"initiator, no key exchange",
       true,
       {.allocbindEndTime = 99.25, .linkConnectTime = 99.75},
       "got first client packet 0 ms after Accept. (Initiator:YES, localRAT:NONE, remoteRAT:NONE, invite_time:0 ms, "
       "session_connected:0 ms, wait_after:250 ms, realloc:NO)."},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto link = makeLink(0, dataPathDirectShape());
    link->setIsInitiatorForTesting(row.initiator);
    link->setSetupMilestonesForTesting(row.milestones);
    auto recording = std::make_shared<hvx::RecordingLogSink>();
    // Installed after makeLink, so the messages of starting the link and choosing its pair are not
    // in the recording.
    hvx::ScopedLogSink sink(recording);
    auto packet = globalLinkPacket({1, 2, 3, 4});
    // The same buffer is sent twice, so the link must leave it alone after the first send.
    packet->callerOwned = 1;
    globalLinkOnTransport([&] { link->sendPacketBufferToDeviceUniqueIDCbuuid(packet.get(), std::nullopt, std::nullopt); });
    EXPECT_TRUE(recording->containsText(row.expected));
    // Without clearing, the line from the first send would still be found and the check that it is
    // not repeated could not pass.
    recording->clear();
    globalLinkOnTransport([&] { link->sendPacketBufferToDeviceUniqueIDCbuuid(packet.get(), std::nullopt, std::nullopt); });
    EXPECT_FALSE(recording->containsText("got first client packet")) << "reported once";
  }
}

TEST_F(GlobalLinkDataPathTest, StopKeepAliveIsACallsOperation) {
  struct Row {
    uint64_t clientType;
    const char* expected;
  } rows[] = {{1, "stop heart beat for linkIDs:(1,3)"}, {0, "ignore stopKeepAlive, not a Pellux call."}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.expected);
    auto link = makeLink(row.clientType, dataPathDirectShape());
    auto recording = std::make_shared<hvx::RecordingLogSink>();
    hvx::ScopedLogSink sink(recording);
    // The IDs are logged as passed in, in order. No pair on this link was announced, so the call
    // does not depend on link IDs 1 and 3 being in use.
    globalLinkOnTransport([&] { link->stopKeepAlive({1, 3}); });
    EXPECT_TRUE(recording->containsText(row.expected));
  }
}
