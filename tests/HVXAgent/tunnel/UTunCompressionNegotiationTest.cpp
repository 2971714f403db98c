#include <gtest/gtest.h>

#include <netinet/in.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "HVXAgent/tunnel/UTunController.h"
#include "HVXAgent/tunnel/control/HVXUTunControlChannel.h"
#include "HVXAgent/tunnel/control/UTunControlMessages.h"
#include "HVXAgent/tunnel/packets/HVXHeaderCompression.h"
#include "tests/HVXAgent/tunnel/UTunPacketPathFixture.h"

namespace {

using hvx::test::tunnel::kPacketPathLocal;
using hvx::test::tunnel::kPacketPathRemote;
using hvx::test::tunnel::packetPathAddress;
using hvx::test::tunnel::packetPathTCP;

constexpr uint16_t kNegotiationPortHere = 40000;
constexpr uint16_t kNegotiationPortThere = 40001;

// Two records of one controller stand for the two ends of one flow: "here" is the fixture's
// record, "there" a second one whose flow has the ports and GUIDs crossed. Each has a control
// channel without a socket, so what it sends stays in its queue.
class UTunCompressionNegotiationFixture : public hvx::test::tunnel::UTunPacketPathFixture {
 protected:
  void SetUp() override {
    UTunPacketPathFixture::SetUp();
    record_->controlChannel = HVXUTunControlChannel::create(record_->deviceUniqueID, record_->cbuuid, nullptr);
    here_ = addFlow(IPPROTO_TCP, kNegotiationPortHere, kNegotiationPortThere);

    there_ = HVXDeviceConnectionInfo::init();
    there_->cbuuid = "negotiation-there";
    there_->vifName = "utun-there";
    there_->controlChannel = HVXUTunControlChannel::create(std::string("there-unique"), there_->cbuuid, nullptr);
    auto flow = HVXGenericConnection::initWithConnectionIDProtocolIsCloudEnabled(here_->connectionID(), IPPROTO_TCP,
                                                                                false);
    flow->addressPair = HVXSockAddrWrapperPair(packetPathAddress(kPacketPathRemote, kNegotiationPortThere),
                                               packetPathAddress(kPacketPathLocal, kNegotiationPortHere));
    // Each end's remote GUID is the other's local one.
    flow->remoteConnectionGUID = here_->localConnectionGUID();
    here_->remoteConnectionGUID = flow->localConnectionGUID();
    there_->connectionsByID()["there"] = flow;
    thereFlow_ = flow;
  }
  void TearDown() override {
    thereFlow_.reset();
    there_.reset();
    UTunPacketPathFixture::TearDown();
  }

  static std::vector<uint8_t> lastSent(HVXDeviceConnectionInfo& record) {
    const auto& queue = record.controlChannel->normalQueueForTesting();
    return queue.empty() ? std::vector<uint8_t>{} : queue.back();
  }
  static size_t sentCount(HVXDeviceConnectionInfo& record) {
    return record.controlChannel->normalQueueForTesting().size();
  }
  UTunCompressionMessage requestFromHere(uint16_t count, uint16_t cid) const {
    UTunCompressionMessage m;
    m.localConnectionGUID = here_->localConnectionGUID();
    m.remoteConnectionGUID = here_->remoteConnectionGUID;
    m.account = here_->connectionID()->account();
    m.service = here_->connectionID()->service();
    m.streamName = here_->connectionID()->name();
    m.requestCount = count;
    m.cid = cid;
    return m;
  }

  std::shared_ptr<HVXGenericConnection> here_;
  std::shared_ptr<HVXDeviceConnectionInfo> there_;
  std::shared_ptr<HVXGenericConnection> thereFlow_;
};

}  // namespace

// Request from here, answer from there, and here compresses: a segment compressed with here's
// context is rebuilt by there's, which only works when both contexts face the right way.
TEST_F(UTunCompressionNegotiationFixture, RequestAndResponseGiveMatchingContexts) {
  controller_->startCompressionForConnectionDeviceConnectionInfo(here_.get(), record_.get());
  EXPECT_EQ(here_->compressionState, 1);
  EXPECT_EQ(here_->compressionInfo().reqCount, 1);
  EXPECT_EQ(here_->compressionInfo().state, 0) << "compressing before the answer";
  const std::vector<uint8_t> request = lastSent(*record_);
  ASSERT_FALSE(request.empty());
  ASSERT_EQ(request[0], UTCMType_CompressionRequest);

  ASSERT_TRUE(controller_->processCompressionRequestFromDeviceConnectionInfo(request, *there_));
  EXPECT_EQ(thereFlow_->compressionInfo().remoteCID, here_->compressionInfo().localCID);
  const std::vector<uint8_t> response = lastSent(*there_);
  ASSERT_FALSE(response.empty());
  ASSERT_EQ(response[0], UTCMType_CompressionResponse);
  EXPECT_EQ(thereFlow_->compressionInfo().state, 0) << "answering does not make there compress";

  ASSERT_TRUE(controller_->processCompressionResponseFromDeviceConnectionInfo(response, *record_));
  EXPECT_EQ(here_->compressionInfo().state, 2);

  std::vector<uint8_t> storage(64 + 40);
  const std::vector<uint8_t> segment =
      packetPathTCP(kNegotiationPortHere, kNegotiationPortThere, 0x11223344, 0x55667788, 0x18, 20);
  std::copy(segment.begin(), segment.end(), storage.begin() + 64);
  uint8_t* data = storage.data() + 64;
  size_t length = segment.size();
  ASSERT_EQ(HVXHC_Compress(here_->compressionInfo().localContext(), &data, &length), kHVXHCOK);
  ASSERT_EQ(HVXHC_DecompressSimple(thereFlow_->compressionInfo().remoteContext(), &data, &length,
                                   static_cast<size_t>(data - storage.data())),
            kHVXHCOK);
  ASSERT_EQ(length, segment.size());
  // Everything but the checksum field, which the rebuilt segment carries address-free.
  for (size_t i = 0; i < segment.size(); ++i) {
    if (i != 16 && i != 17) {
      EXPECT_EQ(data[i], segment[i]) << "byte " << i;
    }
  }
}

// What a request may not be: each is refused, nothing is answered and the flow keeps its state.
TEST_F(UTunCompressionNegotiationFixture, RefusedRequests) {
  struct RefusedRequestCase {
    const char* name;
    std::vector<uint8_t> body;
  };
  const std::vector<uint8_t> good = *UTunBuildCompressionRequest(requestFromHere(1, 7));
  std::vector<uint8_t> cut(good.begin(), good.end() - 1);
  std::vector<uint8_t> longer = good;
  longer.push_back(0);
  UTunCompressionMessage swapped = requestFromHere(1, 7);
  std::swap(swapped.localConnectionGUID, swapped.remoteConnectionGUID);
  UTunCompressionMessage otherStream = requestFromHere(1, 7);
  otherStream.streamName = "another";
  std::vector<uint8_t> badUTF8 = good;
  badUTF8[23] = 0xFF;  // the first byte of the sender's local GUID
  const RefusedRequestCase cases[] = {
      {"ten bytes", std::vector<uint8_t>(good.begin(), good.begin() + 10)},
      {"last byte cut", cut},
      {"one byte too many", longer},
      {"GUIDs swapped", *UTunBuildCompressionRequest(swapped)},
      {"no such flow", *UTunBuildCompressionRequest(otherStream)},
      {"GUID not UTF-8", badUTF8},
  };
  for (const RefusedRequestCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(controller_->processCompressionRequestFromDeviceConnectionInfo(c.body, *there_));
    EXPECT_EQ(sentCount(*there_), 0u);
    EXPECT_EQ(thereFlow_->compressionInfo().remoteContext(), nullptr);
  }
  EXPECT_TRUE(controller_->processCompressionRequestFromDeviceConnectionInfo(good, *there_)) << "the good one";
}

// A second request replaces the remote CID and context and gets its own count back; a late
// response with an older count still makes the context but does not lower the count.
TEST_F(UTunCompressionNegotiationFixture, RepeatedRequestsAndALateResponse) {
  ASSERT_TRUE(controller_->processCompressionRequestFromDeviceConnectionInfo(
      *UTunBuildCompressionRequest(requestFromHere(1, 7)), *there_));
  HVXHCContext* first = thereFlow_->compressionInfo().remoteContext();
  ASSERT_TRUE(controller_->processCompressionRequestFromDeviceConnectionInfo(
      *UTunBuildCompressionRequest(requestFromHere(2, 9)), *there_));
  EXPECT_EQ(thereFlow_->compressionInfo().remoteCID, 9);
  EXPECT_NE(thereFlow_->compressionInfo().remoteContext(), first);
  ASSERT_EQ(sentCount(*there_), 2u);
  const auto& answers = there_->controlChannel->normalQueueForTesting();
  EXPECT_EQ(UTunReadCompressionResponse(answers[0]).message.requestCount, 1);
  EXPECT_EQ(UTunReadCompressionResponse(answers[1]).message.requestCount, 2);

  controller_->startCompressionForConnectionDeviceConnectionInfo(here_.get(), record_.get());
  controller_->startCompressionForConnectionDeviceConnectionInfo(here_.get(), record_.get());
  ASSERT_EQ(here_->compressionInfo().reqCount, 2);
  ASSERT_TRUE(controller_->processCompressionResponseFromDeviceConnectionInfo(answers[0], *record_));
  EXPECT_EQ(here_->compressionInfo().reqCount, 2);
  EXPECT_EQ(here_->compressionInfo().state, 2);
  EXPECT_NE(here_->compressionInfo().localContext(), nullptr);
}

// With every CID of the record taken, nothing is asked and the flow stays as it was.
TEST_F(UTunCompressionNegotiationFixture, NoFreeCIDSendsNothing) {
  while (record_->nextAvailableLocalCID() != 0xFFFF) {
  }
  controller_->startCompressionForConnectionDeviceConnectionInfo(here_.get(), record_.get());
  EXPECT_EQ(sentCount(*record_), 0u);
  EXPECT_EQ(here_->compressionState, 0);
  EXPECT_EQ(here_->compressionInfo().reqCount, 0);
  controller_->startCompressionForConnectionDeviceConnectionInfo(nullptr, record_.get());  // logged only
}
