// The Bluetooth classic link's behaviour around its one pending frame, corruption, suspension,
// the peer's host state, closing and its report, on a socket pair and the test engine.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <functional>
#include <vector>

#include "platform/foundation/HVXByteCountFormat.h"
#include "platform/foundation/HVXDeviceProperties.h"
#include "platform/foundation/QLSimpleMetrics.h"
#include "tests/HVXAgent/links/btclassic/BTLinkFixture.h"

namespace {

using hvx::bt_link_test::btTestRun;
using hvx::bt_link_test::Bytes;

// Members are public because the cases are lambdas that reach them through a reference to this
// class, which protected access would not allow from a test body.
class BTLinkBehaviourTest : public hvx::bt_link_test::BTLinkSocketPairFixture {
 public:
  // Shrinks both socket buffers so that a large frame is written only in part.
  void shrinkBuffers() {
    // The kernel raises so small a request to its own minimum, so some bytes still fit and a large
    // frame is cut rather than refused outright.
    const int small = 1;
    ASSERT_EQ(::setsockopt(pipe_->outputStreamDescriptor(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
    ASSERT_EQ(::setsockopt(pipe_->other.get(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
  }
  // Sends a frame too large for the shrunk buffers: it stays pending.
  void leaveAFramePending() {
    shrinkBuffers();
    // The first byte, 0x01, has bit 7 clear, so the frame carries no checksum: two length bytes
    // and 8000 bytes of body, 8002 on the wire. SuccessWait means that the link took the packet
    // but has not written all of it.
    pendingPacket_ = btTestRun(8000, 0x01);
    ASSERT_EQ(send(pendingPacket_), HVXLinkSendResultSuccessWait);
  }
  // Reads what the peer gets until `count` bytes came, running the link's write readiness.
  Bytes readPeerUntil(size_t count) {
    Bytes got;
    for (int round = 0; round < 200 && got.size() < count; ++round) {
      const Bytes some = readPeer(10);
      got.insert(got.end(), some.begin(), some.end());
      engine_.runReady();
    }
    return got;
  }
  // Each run of the corruption diagnostics is seen here as one QMT submission with the data
  // corruption metric, so the count stands for the number of runs since the recorder was made.
  size_t qmtCorruptionCount(const hvx::ScopedSimpleMetricsRecorder& metrics) const {
    size_t count = 0;
    for (const auto& s : metrics.submissions()) {
      count += s.kind == hvx::SimpleMetricSubmission::Kind::QMT &&
               s.metricId == hvx::links::HVXBTLink::kDataCorruptionQMTMetric;
    }
    return count;
  }
  // Corruption found here, then the drain ended by one more byte.
  void corruptAndDrain() {
    // A0 01 reads as the length 0x2001 = 8193, just over the limit, so two bytes are enough to
    // make the stream corrupt.
    writePeer({0xA0, 0x01});
    // The read after a corruption is thrown away whole. Without this byte the next bytes a case
    // writes would be swallowed instead of parsed, and a second corruption would go unnoticed.
    writePeer({0x00});
  }

  Bytes pendingPacket_;
};

}  // namespace

TEST_F(BTLinkBehaviourTest, EdgeCases) {
  struct Case {
    const char* name;
    std::function<void(BTLinkBehaviourTest&)> run;
  };
  const Case cases[] = {
      {"a frame written in part is pending: the next send is BufferFull, the rest goes at write readiness",
       [](BTLinkBehaviourTest& t) {
         t.connectLink();
         // Drops whatever connecting reported, so the expectations below see only the reports that
         // the pending frame causes.
         t.delegate_->space.clear();
         t.leaveAFramePending();
         // Only one frame can be pending. The refused send is neither queued nor counted, which is
         // why the totals below show one packet and 8002 bytes.
         EXPECT_EQ(t.send({0x01, 0x02}), HVXLinkSendResultBufferFull);
         EXPECT_TRUE(t.delegate_->space.empty());
         const Bytes wire = t.readPeerUntil(8002);
         ASSERT_EQ(wire.size(), 8002u);
         EXPECT_EQ(Bytes(wire.begin() + 2, wire.end()), t.pendingPacket_);
         // Space is reported once, when the last part has gone out, and not for each partial
         // write.
         EXPECT_EQ(t.delegate_->space, std::vector<bool>{true});
         EXPECT_EQ(t.link_->totalPacketsSent(), 1u);
         EXPECT_EQ(t.link_->totalBytesSent(), 8002u);
         EXPECT_EQ(t.send({0x05}), HVXLinkSendResultSuccess);  // room again
       }},
      {"corruption while a frame is pending drops the command and reports no space",
       [](BTLinkBehaviourTest& t) {
         t.connectLink();
         t.delegate_->space.clear();
         t.leaveAFramePending();
         t.writePeer({0xA0, 0x01});
         // The one report says that there is no space; the command has no free slot to wait in,
         // because the pending frame holds it.
         EXPECT_EQ(t.delegate_->space, std::vector<bool>{false});
         const Bytes wire = t.readPeerUntil(8002);
         EXPECT_EQ(wire.size(), 8002u);  // the pending frame, and no 01 44 behind it
         t.engine_.runReady();
         EXPECT_TRUE(t.readPeer(50).empty());
       }},
      {"two corruptions within 60 s run the diagnostics once; each direction counts alone",
       [](BTLinkBehaviourTest& t) {
         hvx::ScopedSimpleMetricsRecorder metrics;
         t.connectLink();
         t.corruptAndDrain();
         EXPECT_EQ(t.qmtCorruptionCount(metrics), 1u);
         // At 30 s the corruption is still handled, but the diagnostics are skipped. The skipped
         // one does not restart the 60 s: otherwise the corruption at 61 s, only 31 s later, would
         // be skipped too.
         t.engine_.advance(30);
         t.corruptAndDrain();
         EXPECT_EQ(t.qmtCorruptionCount(metrics), 1u);
         t.link_->remoteDetectedCorruption();  // upstream has its own 60 s
         EXPECT_EQ(t.qmtCorruptionCount(metrics), 2u);
         t.engine_.advance(31);  // 61 s after the first
         t.corruptAndDrain();
         EXPECT_EQ(t.qmtCorruptionCount(metrics), 3u);
         t.link_->remoteDetectedCorruption();  // 31 s after the last upstream run
         EXPECT_EQ(t.qmtCorruptionCount(metrics), 3u);
       }},
      {"suspending a Connecting link leaves it Connecting until write readiness makes it Suspended",
       [](BTLinkBehaviourTest& t) {
         // The link is not started yet, so the suspension is only remembered; connectLink then
         // leads to Suspended instead of Connected, and the delegate hears of no connection.
         t.link_->suspendLink(true);
         EXPECT_EQ(t.link_->state(), HVXLinkStateConnecting);
         t.connectLink();
         EXPECT_EQ(t.link_->state(), HVXLinkStateSuspended);
         EXPECT_EQ(t.delegate_->connects, 0);
         EXPECT_EQ(t.send({0x01}), HVXLinkSendResultNotConnected);
         t.link_->suspendLink(false);
         EXPECT_EQ(t.link_->state(), HVXLinkStateConnected);
       }},
      {"resuming a link never suspended changes nothing; suspending a Connected one blocks sends",
       [](BTLinkBehaviourTest& t) {
         t.link_->suspendLink(false);
         EXPECT_EQ(t.link_->state(), HVXLinkStateConnecting);
         EXPECT_FALSE(t.link_->isLinkSuspended());
         t.connectLink();
         EXPECT_EQ(t.delegate_->connects, 1);
         t.link_->suspendLink(true);
         EXPECT_EQ(t.link_->state(), HVXLinkStateSuspended);
         EXPECT_EQ(t.send({0x01}), HVXLinkSendResultNotConnected);
         t.link_->suspendLink(false);
         EXPECT_EQ(t.send({0x01}), HVXLinkSendResultSuccess);
       }},
      {"a send after invalidate answers NotConnected; the pipe's streams are closed once",
       [](BTLinkBehaviourTest& t) {
         t.connectLink();
         t.link_->invalidate();
         EXPECT_EQ(t.pipe_->closeCount, 1);
         EXPECT_EQ(t.send({0x01}), HVXLinkSendResultNotConnected);
         // Because invalidate leaves the state alone, Connected by itself does not mean that a
         // send will be accepted.
         EXPECT_EQ(t.link_->state(), HVXLinkStateConnected);  // the state stays
         t.link_->invalidate();
         EXPECT_EQ(t.pipe_->closeCount, 1);
       }},
      {"the end of the stream closes the channel without a delegate call",
       [](BTLinkBehaviourTest& t) {
         t.connectLink();
         // Closing the peer's end makes the link's descriptor readable with an end of stream,
         // which the next engine run handles.
         t.pipe_->other.reset();
         t.engine_.runReady();
         EXPECT_FALSE(t.link_->isChannelOpen());
         EXPECT_EQ(t.delegate_->disconnects, 0);
       }},
      {"a send for another peer is WrongDevice and leaves the buffer with the caller",
       [](BTLinkBehaviourTest& t) {
         t.connectLink();
         hvx::LinkPacketBufferPtr packet = hvx::bt_link_test::btTestPacket({0x01});
         // Passes get() and not release(): after WrongDevice the packet still belongs to the
         // caller, and the same buffer is then sent for real below, this time giving up ownership.
         EXPECT_EQ(t.link_->sendPacketBufferToDeviceUniqueIDCbuuid(packet.get(), std::nullopt, std::string("OTHER")),
                   HVXLinkSendResultWrongDevice);
         EXPECT_EQ(t.link_->sendPacketBufferToDeviceUniqueIDCbuuid(packet.release(), std::nullopt,
                                                                   std::string(kHVXDefaultPairedDeviceID)),
                   HVXLinkSendResultSuccess);
       }},
      {"a kept corruption command partly written is copied, and goes out whole",
       [](BTLinkBehaviourTest& t) {
         t.connectLink();
         hvx::LinkPacketBufferPtr kept = hvx::bt_link_test::btTestPacket(btTestRun(8000, 0x02));
         // With callerOwned set the link must not free the buffer, so kept goes on owning it and
         // is passed with get().
         kept->callerOwned = 1;
         t.shrinkBuffers();
         ASSERT_EQ(t.link_->sendPacketBufferToDeviceUniqueIDCbuuid(kept.get(), std::nullopt, std::nullopt),
                   HVXLinkSendResultSuccessWait);
         // Changing a byte while most of the frame is still waiting shows that the rest is written
         // from a copy: the wire must still carry the run as it was at the send.
         kept->data[5] = 0xEE;  // the owner's buffer is its own again
         const Bytes wire = t.readPeerUntil(8002);
         ASSERT_EQ(wire.size(), 8002u);
         EXPECT_EQ(Bytes(wire.begin() + 2, wire.end()), btTestRun(8000, 0x02));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The test framework has already run SetUp once, so that link is taken down first and each
    // case gets a new link, pipe and delegate. The engine is kept and its clock runs on, so cases
    // may rely on elapsed time but not on absolute time.
    TearDown();
    SetUp();
    c.run(*this);
  }
}

TEST_F(BTLinkBehaviourTest, ThePeersHostStateIsReportedOnChangeAndOnTheFirstReport) {
  struct Case {
    const char* name;
    std::vector<int64_t> states;
    std::vector<bool> reports;
  };
  // Only 1 counts as asleep. A report is made for the first state and then whenever awake turns to
  // asleep or back, so 7, 0, 2 is one report although the raw value changes twice.
  const Case cases[] = {
      {"unknown is awake, and is the first report", {0}, {true}},
      {"awake twice is one report", {2, 2}, {true}},
      {"asleep", {1}, {false}},
      {"asleep, awake, asleep", {1, 2, 1}, {false, true, false}},
      {"another value is awake", {7, 0, 2}, {true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    // The link has not been started, so the host state is followed independently of the
    // connection. All states are set before the engine runs, and asleep, awake, asleep must still
    // give three reports.
    for (int64_t state : c.states) pipe_->testPeer()->setHostState(state);
    engine_.runReady();
    EXPECT_EQ(delegate_->hostAwake, c.reports);
    EXPECT_EQ(delegate_->eventsOffTheTransportThread, 0) << "link events come on the transport thread";
    EXPECT_EQ(link_->isRemoteHostAwake(), c.reports.back());
  }
  link_.reset();
  EXPECT_EQ(pipe_->testPeer()->observerCount(), 0u);  // a link gone stops observing
}

TEST_F(BTLinkBehaviourTest, TheReportCountsSinceThePreviousOneAndPrintsNoRateForNoTime) {
  connectLink();
  // 124 bytes need one length byte. The report counts framed bytes, so 125 * 8 bits over one
  // second gives the 1000 bps expected below.
  ASSERT_EQ(send(btTestRun(124, 0x01)), HVXLinkSendResultSuccess);  // 125 framed bytes
  readPeer();
  const double now = 2;  // one second after the link was made
  const std::optional<std::string> first = link_->generateLinkReportIsCurrentLink(now, true);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->rfind("* Fluxar    (Connected) Tx      1 pkts ", 0), 0u) << *first;
  EXPECT_NE(first->find(HVXFormatByteCountDecimal(1000) + "bps"), std::string::npos) << *first;
  EXPECT_NE(first->find("\n                        Rx      0 pkts "), std::string::npos) << *first;
  // No time has passed and nothing was sent since the first report: the interval shows 0 packets
  // and a rate of 0, while the total stays at 1.
  const std::optional<std::string> again = link_->generateLinkReportIsCurrentLink(now, false);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->rfind("  Fluxar    (Connected) Tx      0 pkts ", 0), 0u) << *again;
  EXPECT_NE(again->find(HVXFormatByteCountDecimal(0) + "bps     " + "     1 pkts "), std::string::npos) << *again;
  const hvx::ValueDictionary stats = link_->copyLinkStatsDict();
  EXPECT_EQ(stats.find("bytesSent")->uint64Value(), 125u);
  EXPECT_EQ(stats.find("packetsSent")->uint64Value(), 1u);
  EXPECT_EQ(stats.find("packetsReceived")->uint64Value(), 0u);
}

TEST_F(BTLinkBehaviourTest, ADataChannelNeedsADescriptorAndSyncResetsThePendingCount) {
  EXPECT_EQ(HVXOSDataChannelCreate(-1, nullptr), nullptr);
  HVXOSDataChannel* channel = HVXOSDataChannelCreate(pipe_->other.get(), nullptr);
  ASSERT_NE(channel, nullptr);
  EXPECT_EQ(HVXOSDataChannelFd(channel), pipe_->other.get());
  uint32_t pending = 0;
  // Starts at a value other than 0, so that the check below shows the write itself set it to 0.
  int outFlag = 7;
  const uint8_t bytes[] = {1, 2, 3};
  // Each write adds the bytes it took to the caller's counter, 3 + 2 = 5, and leaves resetting it
  // to the sync.
  EXPECT_EQ(HVXOSDataChannelWrite(channel, bytes, 3, 0, 1, &pending, &outFlag), 3);
  EXPECT_EQ(HVXOSDataChannelWrite(channel, bytes, 2, 0, 1, &pending, &outFlag), 2);
  EXPECT_EQ(pending, 5u);
  EXPECT_EQ(outFlag, 0);
  EXPECT_EQ(HVXOSDataChannelSync(channel, true, &pending), 0);
  EXPECT_EQ(pending, 0u);
  HVXOSDataChannelDestroy(channel);
  // F_GETFD fails on a closed descriptor, so any other answer means that destroying the channel
  // left it open.
  EXPECT_NE(::fcntl(pipe_->other.get(), F_GETFD), -1);  // the descriptor stays its owner's
  // A pipe without a stream gives no link.
  pipe_->closeStreams();
  EXPECT_FALSE(hvx::links::HVXBTLink::initWithPipeUseCordrelChannelWithDeviceUniqueIDCbuuid(pipe_, false, std::nullopt,
                                                                                            std::nullopt));
}
