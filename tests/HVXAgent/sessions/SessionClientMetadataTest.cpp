// The client-channel metadata blocks: the bytes of the daemon's events, and the client's blocks
// read field by field into link-manager commands.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "HVXAgent/links/api/HVXCellularLinkMonitor.h"
#include "HVXAgent/sessions/session/ClientChannelMetadata.h"
#include "platform/instances/Instances.h"
#include "platform/log/ScopedLogSink.h"
#include "platform/log/fake/RecordingLogSink.h"
#include "tests/HVXAgent/sessions/SessionChannelRecorders.h"

namespace {

using namespace hvx::sessions;
using hvx::sessions::testing::ChannelBytes;
using hvx::sessions::testing::SessionRecordingLinks;

// Encodes one field the way the blocks carry it: a type byte, the payload length in two bytes with
// the high byte first, then the payload. Ten bytes under type 9 start with 09 00 0A. The length
// keeps 16 bits, so a payload must not exceed 65535 bytes.
ChannelBytes metadataField(uint8_t type, const ChannelBytes& value) {
  ChannelBytes out{type, static_cast<uint8_t>(value.size() >> 8), static_cast<uint8_t>(value.size())};
  out.insert(out.end(), value.begin(), value.end());
  return out;
}

// Fields are appended back to back with no count or separator, so a reader finds the next one from
// the length before it. The order given is kept, which matters where field 7 or 10 announces a
// size that field 8 or 11 depends on.
ChannelBytes metadataJoin(const std::vector<ChannelBytes>& fields) {
  ChannelBytes out;
  for (const ChannelBytes& field : fields) out.insert(out.end(), field.begin(), field.end());
  return out;
}

struct MetadataEventCase {
  const char* name;
  ClientChannelMetadataBlock block;
  ChannelBytes expected;
};

class ClientMetadataCommandsFixture : public ::testing::Test {
 protected:
  ClientMetadataOutcome run(const ChannelBytes& block) {
    ClientMetadataCallbacks callbacks;
    callbacks.sendPreConnectionData = [this](const hvx::Data& data) { preConnection.push_back(data); };
    callbacks.cellularSignal = [this](int32_t raw, int32_t strength, int32_t grade) {
      signals.push_back({raw, strength, grade});
    };
    return runClientMetadataCommands(&links, "S-1", block.data(), static_cast<uint32_t>(block.size()), callbacks);
  }
  size_t logged(const std::string& text) const {
    size_t count = 0;
    for (const hvx::LogRecord& record : sink->records()) count += record.text.find(text) != std::string::npos;
    return count;
  }

  SessionRecordingLinks links;
  std::vector<hvx::Data> preConnection;
  std::vector<std::vector<int32_t>> signals;
  std::shared_ptr<hvx::RecordingLogSink> sink = std::make_shared<hvx::RecordingLogSink>();
  // Must stay declared after sink: members are initialized in declaration order, and this
  // initializer reads sink.
  hvx::ScopedLogSink scopedSink{sink};
};

}  // namespace

TEST(SessionClientMetadataEvents, EventsHaveTheirByteLayouts) {
  // The two sides differ in family, transport and RAT, so swapping local and remote would change
  // the expected bytes. The local MTU of 1400 is 0x0578 and shows up as 05 78.
  const hvx::ValueDictionary local{{kSessionLinkAttributeIPFamilyKey, hvx::Value(int64_t{2})},
                                   {kSessionLinkAttributeTransportKey, hvx::Value(int64_t{1})},
                                   {kSessionLinkAttributeRATKey, hvx::Value(int64_t{5})},
                                   {kSessionLinkAttributeMTUKey, hvx::Value(uint64_t{1400})}};
  // The remote MTU of 9000 has no place in the event. Its 9 payload bytes are the link ID, then
  // local family, transport, RAT and two MTU bytes, then remote family, transport and RAT.
  const hvx::ValueDictionary remote{{kSessionLinkAttributeIPFamilyKey, hvx::Value(int64_t{1})},
                                    {kSessionLinkAttributeTransportKey, hvx::Value(int64_t{2})},
                                    {kSessionLinkAttributeRATKey, hvx::Value(int64_t{4})},
                                    {kSessionLinkAttributeMTUKey, hvx::Value(uint64_t{9000})}};
  const hvx::ValueDictionary withDelay{{kSessionLinkAttributeAcceptDelayKey, hvx::Value(uint64_t{250})},
                                       {"other", hvx::Value(int64_t{7})}};
  // Missing attributes become zeros, and link ID -1 becomes FF. The socket event carries 05 AA, an
  // MTU of 1450, although the caller passes none. Signal values take four bytes in two's
  // complement, so -80 ends in B0. A report without the accept delay keeps its header with length
  // 0, and unrelated keys add nothing. The received packet is two fields in one block, and its
  // 0x0102 goes out low byte first, as 02 01.
  const std::vector<MetadataEventCase> cases = {
      {"link connected", clientMetadataLinkConnected(3, local, remote),
       {0x02, 0x00, 0x09, 0x03, 0x02, 0x01, 0x05, 0x05, 0x78, 0x01, 0x02, 0x04}},
      {"link connected, attributes missing", clientMetadataLinkConnected(-1, {}, {}),
       {0x02, 0x00, 0x09, 0xFF, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"socket link connected", clientMetadataSocketLinkConnected(2, 7),
       {0x02, 0x00, 0x09, 0x01, 0x02, 0x02, 0x07, 0x05, 0xAA, 0x01, 0x02, 0x00}},
      {"cellular answer", clientMetadataCellularSignal(-80, 3, 2),
       {0x0D, 0x00, 0x0C, 0xFF, 0xFF, 0xFF, 0xB0, 0, 0, 0, 3, 0, 0, 0, 2}},
      {"report with accept delay", clientMetadataReport(withDelay),
       {0x11, 0x00, 0x08, 0, 0, 0, 1, 0, 0, 0, 0xFA}},
      {"report without accept delay", clientMetadataReport({{"other", hvx::Value(int64_t{7})}}), {0x11, 0x00, 0x00}},
      {"cellular MTU", clientMetadataCellularMTU(1358), {0x10, 0x00, 0x02, 0x05, 0x4E}},
      {"received packet", clientMetadataReceivedPacket(2, 0x0102), {0x01, 0x00, 0x01, 0x02, 0x0E, 0x00, 0x02, 0x02, 0x01}},
      {"RAT change", clientMetadataOneByte(kClientChannelMetadataType_RATChanged, 9), {0x05, 0x00, 0x01, 0x09}},
  };
  for (const MetadataEventCase& c : cases) {
    EXPECT_EQ(c.block.toVector(), c.expected) << c.name;
  }
}

TEST(SessionClientMetadataEvents, PreConnectionDataOverItsOneByteSizeIsRefusedNotCut) {
  const hvx::Data small(3, 0xAB);
  std::optional<ClientChannelMetadataBlock> block = clientMetadataPreConnectionData(small);
  ASSERT_TRUE(block);
  // Two fields in one block: 0A announces the size 3 in a single byte, then 0B carries the three
  // bytes.
  EXPECT_EQ(block->toVector(), (ChannelBytes{0x0A, 0x00, 0x01, 0x03, 0x0B, 0x00, 0x03, 0xAB, 0xAB, 0xAB}));
  ASSERT_TRUE(clientMetadataPreConnectionData(hvx::Data(255, 1)));
  // The largest payload that fits: 4 bytes of size field, 3 of header and 255 of data make 262.
  EXPECT_EQ(clientMetadataPreConnectionData(hvx::Data(255, 1))->size, 3u + 1 + 3 + 255);
  // One byte cannot hold 256, which would be announced as 0, nor 300, which would be announced as
  // 44. The builder returns nothing instead.
  EXPECT_FALSE(clientMetadataPreConnectionData(hvx::Data(256, 1)));
  EXPECT_FALSE(clientMetadataPreConnectionData(hvx::Data(300, 1)));
}

TEST_F(ClientMetadataCommandsFixture, EachFieldReachesItsCommand) {
  struct Case {
    const char* name;
    ChannelBytes block;
    std::vector<std::string> calls;
  };
  const std::vector<Case> cases = {
      {"default link", metadataField(4, {0x03}), {"default 3"}},
      {"baseband registration", metadataField(6, {0x02, 0x01, 0x00, 0x00, 0x01, 0x00}), {"filter 2 256 on"}},
      {"baseband registration of 4 bytes is skipped", metadataField(6, {0x02, 0x01, 0x00, 0x00}), {}},
      {"flush with N = 0", metadataJoin({metadataField(7, {0}), metadataField(8, {0x05})}), {"drop 5 x0"}},
      {"flush without its size", metadataField(8, {0x05}), {}},
      {"flush of the wrong length", metadataJoin({metadataField(7, {1}), metadataField(8, {0x05})}), {}},
      {"discard list ending at 0", metadataField(9, {0x01, 0x02, 0x00, 0x04, 0, 0, 0, 0, 0, 0}), {"keepalive 1 2"}},
      {"discard list starting with 0", metadataField(9, ChannelBytes(10, 0)), {"keepalive"}},
      {"discard list of ten", metadataField(9, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}), {"keepalive 1 2 3 4 5 6 7 8 9 10"}},
      {"QoS", metadataField(12, {0x04, 0x07}), {"qos 4 good"}},
      {"QoS bad", metadataField(12, {0x04, 0x00}), {"qos 4 bad"}},
      {"cellular query", metadataField(13, {0x00}), {"cellular"}},
      {"logged only", metadataJoin({metadataField(2, {1, 2, 3, 4}), metadataField(3, {1}), metadataField(5, {2}),
                                    metadataField(15, {1, 0, 0, 1, 0})}),
       {}},
      {"unknown types 16, 17 and 99", metadataJoin({metadataField(16, {0, 1}), metadataField(17, {}),
                                                    metadataField(99, {1}), metadataField(4, {0x01})}),
       {"default 1"}},
      {"a wrong length does not stop later fields", metadataJoin({metadataField(4, {1, 2}), metadataField(4, {6})}),
       {"default 6"}},
  };
  for (const Case& c : cases) {
    links.calls.clear();
    run(c.block);
    EXPECT_EQ(links.calls, c.calls) << c.name;
  }
}

TEST_F(ClientMetadataCommandsFixture, FlushEntriesBecomeDropDescriptors) {
  const ChannelBytes entry = {0x61, 0x00, 0x00, 0x01, 0x02, 0x08, 0x12, 0x34, 0x00, 0x02};
  ChannelBytes payload = {0x03};
  payload.insert(payload.end(), entry.begin(), entry.end());
  payload.insert(payload.end(), entry.begin(), entry.end());
  run(metadataJoin({metadataField(7, {2}), metadataField(8, payload)}));
  ASSERT_EQ(links.drops.size(), 1u);
  EXPECT_EQ(links.drops[0].linkID, 3);
  ASSERT_EQ(links.drops[0].payload.size(), 2u);
  const hvx::ValueDictionary& drop = links.drops[0].payload[1];
  EXPECT_EQ(drop.find(HVXDataChannelQualityOfServicePayloadTypeKey)->uint64Value(), 0x61u);
  EXPECT_EQ(drop.find(HVXDataChannelQualityOfServiceTimestampValueKey)->uint64Value(), 0x102u);
  EXPECT_EQ(drop.find(HVXDataChannelQualityOfServiceOffsetBytesKey)->uint64Value(), 8u);
  EXPECT_EQ(drop.find(HVXDataChannelQualityOfServiceTransactionIDKey)->uint64Value(), 0x1234u);
  EXPECT_EQ(drop.find(HVXDataChannelQualityOfServiceDropOperationKey)->uint64Value(), 2u);
}

TEST_F(ClientMetadataCommandsFixture, PreConnectionDataNeedsItsAnnouncedSize) {
  // No field 10 comes first, so the data is dropped and the log says why.
  run(metadataField(11, {1, 2, 3}));
  EXPECT_TRUE(preConnection.empty());
  EXPECT_EQ(logged("kClientChannelMetadataType_PreConnectionDataKey should know its size"), 1u);
  // Announces 3 bytes but delivers 2; the mismatch drops the data rather than passing on a short
  // piece.
  run(metadataJoin({metadataField(10, {3}), metadataField(11, {1, 2})}));
  EXPECT_TRUE(preConnection.empty());
  // The size stays known after the mismatch, for the rest of the block only.
  run(metadataJoin({metadataField(10, {3}), metadataField(11, {1, 2}), metadataField(11, {7, 8, 9})}));
  ASSERT_EQ(preConnection.size(), 1u);
  EXPECT_EQ(preConnection[0], (hvx::Data{7, 8, 9}));
  // Three bytes again, but in a new block: the 3 announced in the previous block no longer counts,
  // so nothing is added.
  run(metadataField(11, {4, 5, 6}));
  EXPECT_EQ(preConnection.size(), 1u);
}

TEST_F(ClientMetadataCommandsFixture, LinkIDTrafficClassAndCellularAnswer) {
  links.signal[0] = -80;
  links.signal[1] = 3;
  links.signal[2] = 2;
  ClientMetadataOutcome outcome =
      run(metadataJoin({metadataField(1, {0x02}), metadataField(14, {0x01, 0x02}), metadataField(13, {0x55})}));
  EXPECT_EQ(outcome.linkID, std::optional<int8_t>(2));
  EXPECT_EQ(outcome.trafficClass, std::optional<uint16_t>(0x0102));
  ASSERT_EQ(signals.size(), 1u);
  EXPECT_EQ(signals[0], (std::vector<int32_t>{-80, 3, 2}));
  outcome = run(metadataField(1, {0xFE}));
  EXPECT_EQ(outcome.linkID, std::optional<int8_t>(-2));
  EXPECT_FALSE(outcome.trafficClass);
  EXPECT_EQ(logged("got maxBitrate"), 0u);
  run(metadataField(15, {1, 0, 0, 0, 9}));
  EXPECT_EQ(logged("got maxBitrate 9 (linkID: 1)"), 1u);
  EXPECT_EQ(logged("Unknown metadata type"), 0u);
}

TEST_F(ClientMetadataCommandsFixture, ReadingStopsAtAFieldThatRunsPastTheBlock) {
  // The default-link field is whole; the next claims 200 bytes of which 2 are there.
  ChannelBytes block = metadataJoin({metadataField(4, {0x01}), ChannelBytes{0x04, 0x00, 0xC8, 0x02, 0x03}});
  run(block);
  EXPECT_EQ(links.calls, (std::vector<std::string>{"default 1"}));
  // A header cut short reads nothing further either.
  links.calls.clear();
  run(ChannelBytes{0x04, 0x00});
  EXPECT_TRUE(links.calls.empty());
}
