#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "HVXAgent/tunneldelivery/socketpair/HVXSocketPairConnection.h"
#include "HVXAgent/tunneldelivery/socketpair/HVXSocketPairDataMessage.h"
#include "HVXAgent/tunneldelivery/socketpair/HVXSocketPairFragmentedMessage.h"
#include "HVXAgent/tunneldelivery/socketpair/HVXSocketPairOTRMessage.h"
#include "platform/runtime/FdWatchSet.h"
#include "platform/runtime/TestEngine.h"
#include "platform/runtime/TransportThread.h"

namespace {

// The limit handed to runUntil for each wait; a condition that holds earlier ends the wait at
// once.
constexpr double kSocketPairConnTestWait = 10.0;
// A payload kind without optional fields spends 29 bytes on its header and fields.
constexpr size_t kSocketPairConnTestOverhead = 29;

// Builds a data message by its full encoded size, header included: 100 gives 71 payload bytes. The
// size must be at least 29, or the unsigned subtraction wraps round to a huge length.
std::shared_ptr<HVXSocketPairMessage> socketPairConnTestMessage(size_t encodedSize, uint32_t sequenceNumber,
                                                                uint8_t fill = 0x5A) {
  return std::make_shared<HVXSocketPairDataMessage>(sequenceNumber, 1, false, false, false, std::nullopt, std::nullopt,
                                                    hvx::Data(encodedSize - kSocketPairConnTestOverhead, fill),
                                                    std::nullopt);
}

// Keeps each kind of report apart, since one arriving data message gives both an identifier report
// and a message report.
class SocketPairConnTestDelegate : public HVXSocketPairConnectionDelegate {
 public:
  void connectionDidReceiveDataWithIdentifier(const std::shared_ptr<HVXSocketPairConnection>&, const hvx::Data&,
                                              uint32_t sequenceNumber) override {
    identifiers.push_back(sequenceNumber);
  }
  void connectionDidReceiveDataMessage(const std::shared_ptr<HVXSocketPairConnection>&,
                                       const std::shared_ptr<HVXSocketPairMessage>& message) override {
    received.push_back(message);
  }
  void connectionDidReachInFlightMessageLowWaterMark(const std::shared_ptr<HVXSocketPairConnection>& c) override {
    // Stores the count seen at the moment of the report; the vector's size is the number of
    // reports.
    lowWaterCounts.push_back(c->inFlightMessageCount());
  }
  void connectionDidClose(const std::shared_ptr<HVXSocketPairConnection>&) override { ++closes; }
  void connectionBecameEmpty(const std::shared_ptr<HVXSocketPairConnection>&) override { ++empties; }
  void connectionDidReceiveBytes(const std::shared_ptr<HVXSocketPairConnection>&) override { ++bytesReports; }

  std::vector<uint32_t> identifiers;
  std::vector<std::shared_ptr<HVXSocketPairMessage>> received;
  std::vector<uint64_t> lowWaterCounts;
  int closes = 0;
  int empties = 0;
  int bytesReports = 0;
};

// A connection on one end of a socket pair; the other end is either a second connection or raw
// bytes the test writes and reads itself.
class SocketPairConnTestFixture : public ::testing::Test {
 protected:
  // Also called by hand between the cases of ReadPathTable, so it must set both descriptors anew
  // each time.
  void SetUp() override {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    for (int fd : fds) ::fcntl(fd, F_SETFL, O_NONBLOCK);
    localFd_ = fds[0];
    rawFd_ = fds[1];
  }
  void TearDown() override {
    // The connections go first and the engine then runs what they left behind, while the raw end
    // is still open. Only after that is the raw end closed.
    connection_.reset();
    peer_.reset();
    engine_.runReady();
    if (rawFd_ >= 0) ::close(rawFd_);
  }
  std::shared_ptr<HVXSocketPairConnection> makeConnection(int fd, const std::shared_ptr<SocketPairConnTestDelegate>& d) {
    auto c = HVXSocketPairConnection::initWithSocketQueueDelegatePriorityConnectionID(fd, queue_, d, 200, std::nullopt);
    c->start();
    return c;
  }
  void startLocal() { connection_ = makeConnection(localFd_, delegate_); }
  void startPeer() {
    peer_ = makeConnection(rawFd_, peerDelegate_);
    // The descriptor now belongs to the peer connection, so TearDown must not close it as well.
    rawFd_ = -1;
  }
  void writeRaw(const hvx::Data& bytes) {
    // Expects one send to take all the bytes, which holds for the small frames used here.
    // MSG_NOSIGNAL turns a write to a closed end into an error instead of a SIGPIPE that would
    // kill the test process.
    ASSERT_EQ(::send(rawFd_, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
  }
  // Reads what has arrived at the raw end and cuts it into frames.
  void drainRaw() {
    uint8_t buffer[65536];
    // The raw end is non-blocking, so recv gives -1 once nothing is left and 0 after the other
    // side closed; both end the loop.
    ssize_t n;
    while ((n = ::recv(rawFd_, buffer, sizeof buffer, 0)) > 0) rawBytes_.insert(rawBytes_.end(), buffer, buffer + n);
    // A frame is an 8-byte header plus the body length it states. A 100-byte message states 92 and
    // is cut off at 100. An incomplete tail stays in rawBytes_ for the next call.
    while (rawBytes_.size() >= 8) {
      const size_t length = HVXSocketPairMessage::dataLengthFromHeaderData(rawBytes_);
      if (rawBytes_.size() < 8 + length) break;
      rawFrames_.emplace_back(rawBytes_.begin(), rawBytes_.begin() + static_cast<std::ptrdiff_t>(8 + length));
      rawBytes_.erase(rawBytes_.begin(), rawBytes_.begin() + static_cast<std::ptrdiff_t>(8 + length));
    }
  }
  // Drains inside the condition because nothing else reads the raw end; a connection with much to
  // send would otherwise stall on a full socket buffer. It returns at count or more, so a test
  // that needs an exact number checks it again.
  bool waitRawFrames(size_t count) {
    return engine_.runUntil(
        [&] {
          drainRaw();
          return rawFrames_.size() >= count;
        },
        kSocketPairConnTestWait);
  }
  // Bytes written at the raw end that the connection has not read yet.
  int rawUnread() const {
    // Callers compare the result only with zero, which means the connection has taken everything
    // written so far.
    int pending = 0;
    ::ioctl(rawFd_, SIOCOUTQ, &pending);
    return pending;
  }
  bool waitFor(const std::function<bool()>& predicate) { return engine_.runUntil(predicate, kSocketPairConnTestWait); }

  // Declared first and so destroyed last, after the queue and the connections that work on it.
  platform::TestEngine engine_;
  platform::Queue queue_ = platform::Queue::serial("test.socketpair.owner");
  std::shared_ptr<SocketPairConnTestDelegate> delegate_ = std::make_shared<SocketPairConnTestDelegate>();
  std::shared_ptr<SocketPairConnTestDelegate> peerDelegate_ = std::make_shared<SocketPairConnTestDelegate>();
  std::shared_ptr<HVXSocketPairConnection> connection_;
  std::shared_ptr<HVXSocketPairConnection> peer_;
  int localFd_ = -1;
  int rawFd_ = -1;
  hvx::Data rawBytes_;
  std::vector<hvx::Data> rawFrames_;
};

}  // namespace

TEST_F(SocketPairConnTestFixture, TwoConnectionsExchangeKindsByteForByte) {
  startLocal();
  startPeer();
  connection_->setFragmentationSize(8000);
  // The one message above 8000 bytes comes last. With nothing queued behind it, its pieces have no
  // one to take turns with, and the arrival order equals the order sent.
  std::vector<std::shared_ptr<HVXSocketPairMessage>> sent = {
      socketPairConnTestMessage(100, 1),
      std::make_shared<HVXSocketPairTextMessage>(2, 3, true, true, true, std::string("p"), std::string("u"),
                                                 hvx::Data(5000, 1), 700000000.0),
      std::make_shared<HVXSocketPairAppAckMessage>(3, 4, std::string("x")),
      std::make_shared<HVXSocketPairProtobufMessage>(4, 5, false, false, false, std::nullopt, std::nullopt,
                                                     std::nullopt, HVXProtobuf(hvx::Data{1}, 3, true)),
      socketPairConnTestMessage(64 * 1024, 5),
  };
  for (const auto& m : sent) connection_->sendDataMessageCanFragment(m, true);
  ASSERT_TRUE(waitFor([&] { return peerDelegate_->received.size() == sent.size(); }));
  for (size_t i = 0; i < sent.size(); ++i) {
    EXPECT_EQ(peerDelegate_->received[i]->underlyingData(), sent[i]->underlyingData()) << i;
  }
  // Only the two data messages (command 0) give the identifier report.
  EXPECT_EQ(peerDelegate_->identifiers, (std::vector<uint32_t>{1, 5}));
  EXPECT_TRUE(waitFor([&] { return connection_->isEmpty() && delegate_->empties > 0; }));
  EXPECT_TRUE(connection_->isConnected());
}

// A send is written at once while the socket takes it; what a full socket cannot take goes once
// the other end reads, and the connection reports itself empty once per drained queue.
TEST_F(SocketPairConnTestFixture, WhatAFullSocketCannotTakeGoesOnceTheOtherEndReads) {
  const int small = 4096;
  ASSERT_EQ(::setsockopt(localFd_, SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
  startLocal();
  const auto first = socketPairConnTestMessage(100, 1);
  connection_->sendDataMessageCanFragment(first, false);
  ASSERT_TRUE(waitRawFrames(1));
  ASSERT_TRUE(waitFor([&] { return delegate_->empties == 1; }));
  // Far more than the socket holds, and not cut into pieces: most of it waits for the reader.
  const auto large = socketPairConnTestMessage(256 * 1024, 2, 0x33);
  connection_->sendDataMessageCanFragment(large, false);
  engine_.runReady();
  EXPECT_EQ(delegate_->empties, 1);
  ASSERT_TRUE(waitRawFrames(2));
  EXPECT_EQ(rawFrames_[0], first->underlyingData());
  EXPECT_EQ(rawFrames_[1], large->underlyingData());
  EXPECT_TRUE(waitFor([&] { return delegate_->empties == 2; }));
  EXPECT_TRUE(rawBytes_.empty());
}

TEST_F(SocketPairConnTestFixture, FragmentsOnlyAboveTheSizeAndOnlyWhenAllowed) {
  startLocal();
  connection_->setFragmentationSize(8000);
  // 8000 is the largest size that still goes whole. 8001 becomes two pieces, and 9000 goes whole
  // because sendDataMessage does not allow fragmentation, which makes four frames in all.
  connection_->sendDataMessageCanFragment(socketPairConnTestMessage(8000, 1), true);
  connection_->sendDataMessageCanFragment(socketPairConnTestMessage(8001, 2), true);
  connection_->sendDataMessage(socketPairConnTestMessage(9000, 3));  // never fragments
  ASSERT_TRUE(waitRawFrames(4));
  ASSERT_EQ(rawFrames_.size(), 4u);
  EXPECT_EQ(rawFrames_[0].size(), 8000u);
  // The first byte of a frame is its command: 0 for a plain data message, 21 for a fragment.
  EXPECT_EQ(rawFrames_[0][0], 0);
  EXPECT_EQ(rawFrames_[1][0], 21);
  // The whole message queued after the fragmented one goes between its pieces.
  EXPECT_EQ(rawFrames_[2][0], 0);
  EXPECT_EQ(rawFrames_[2].size(), 9000u);
  EXPECT_EQ(rawFrames_[3][0], 21);
}

TEST_F(SocketPairConnTestFixture, LargeMessagesAlternateAndCountOnce) {
  startLocal();
  connection_->setFragmentationSize(8000);
  connection_->sendDataMessageCanFragment(socketPairConnTestMessage(24000, 1), true);
  connection_->sendDataMessageCanFragment(socketPairConnTestMessage(24000, 2), true);
  // The first piece of the first is already being written; each message still counts once.
  EXPECT_EQ(connection_->inFlightMessageCount(), 2u);
  EXPECT_EQ(connection_->inFlightMessages().size(), 2u);
  ASSERT_TRUE(waitRawFrames(6));
  // Each message makes three pieces. After the first piece of 0 has left, the queue holds the rest
  // of 0 and then 1. Each piece sent puts the rest of its message at the back, which gives 0, 1,
  // 0, 1, and the last piece of 1 follows alone.
  std::vector<uint32_t> ids;
  for (const auto& frame : rawFrames_) {
    auto fragment = std::dynamic_pointer_cast<HVXSocketPairFragmentedMessage>(HVXSocketPairMessage::messageWithData(frame));
    ASSERT_TRUE(fragment);
    ids.push_back(fragment->fragmentedMessageID());
  }
  // The first piece left when the first message was queued; from then on they take turns.
  EXPECT_EQ(ids, (std::vector<uint32_t>{0, 0, 1, 0, 1, 1}));
}

TEST_F(SocketPairConnTestFixture, OTRWrapAndUnwrapThroughCallbacks) {
  startLocal();
  startPeer();
  std::vector<std::string> tokens;
  // XOR with one fixed byte undoes itself and does not depend on position, so decryption works on
  // a single piece as well as on joined data.
  auto xorBytes = [](hvx::Data d) {
    for (auto& b : d) b ^= 0x42;
    return d;
  };
  connection_->setFragmentationSize(8000);
  connection_->setOTREncryptionBlockDecryptionBlock(
      [&](const hvx::Data& bytes, const std::string& token) -> std::optional<hvx::Data> {
        // Recorded before the size test, so tokens also holds the token of the message that cannot
        // be sealed.
        tokens.push_back(token);
        if (bytes.size() == 8) return std::nullopt;  // this one cannot be sealed
        return xorBytes(bytes);
      },
      nullptr);
  peer_->setOTREncryptionBlockDecryptionBlock(nullptr, [&](const std::shared_ptr<HVXSocketPairMessage>& m) {
    return std::optional<hvx::Data>(xorBytes(m->data()));
  });
  // The payloads are complete encoded messages, since the receiver decodes the decrypted bytes as
  // a message of its own.
  auto inner = socketPairConnTestMessage(300, 9)->underlyingData();
  auto big = socketPairConnTestMessage(20000, 10)->underlyingData();
  // Fails to encrypt and is dropped, without holding up the two behind it: exactly those two
  // arrive.
  connection_->sendDataMessage(std::make_shared<HVXSocketPairOTRMessage>(1, false, true, 2, 7, 200, 1, hvx::Data(8, 0)));
  connection_->sendDataMessage(std::make_shared<HVXSocketPairOTRMessage>(1, false, true, 2, 7, 200, 2, inner));
  connection_->sendDataMessageCanFragment(std::make_shared<HVXSocketPairOTRMessage>(1, false, true, 3, 7, 300, 3, big), true);
  ASSERT_TRUE(waitFor([&] { return peerDelegate_->received.size() == 2; }));
  EXPECT_EQ(peerDelegate_->received[0]->underlyingData(), inner);
  EXPECT_EQ(peerDelegate_->received[1]->underlyingData(), big);
  // The token is made of the sixth and fourth arguments. This one comes from the dropped message,
  // whose sequence number, the seventh argument, is 1 while its class is 2.
  EXPECT_EQ(tokens.front(), "hvxotr-200-2");
  EXPECT_EQ(tokens.back(), "hvxotr-300-3");
}

// Both hooks wait for other queues in the daemon: they run on the owner's queue, never on the
// transport thread and never with the connection's lock held (they may use the connection), and
// each piece is sealed just before it is written, so the sealing order is the order on the wire
// whatever comes between.
TEST_F(SocketPairConnTestFixture, HooksRunOnTheOwnersQueueWithoutTheLockAndSealInWireOrder) {
  startLocal();
  connection_->setFragmentationSize(8000);
  std::vector<uint32_t> sealedSequence;  // the sequence number each sealing call saw, in order
  bool wrongQueue = false;
  auto onOwnersQueue = [&] {
    const bool right = queue_.isCurrent() && !platform::transportQueue().isCurrent();
    wrongQueue = wrongQueue || !right;
    // Only where it belongs may a hook use the connection (its lock is free there).
    if (right) (void)connection_->inFlightMessageCount();
  };
  connection_->setOTREncryptionBlockDecryptionBlock(
      [&](const hvx::Data& bytes, const std::string&) -> std::optional<hvx::Data> {
        onOwnersQueue();
        auto piece = HVXSocketPairMessage::messageWithData(bytes);
        auto fragment = std::dynamic_pointer_cast<HVXSocketPairFragmentedMessage>(piece);
        sealedSequence.push_back(fragment ? 1000 + fragment->fragmentIndex() : piece ? piece->sequenceNumber() : 0);
        return bytes;
      },
      [&](const std::shared_ptr<HVXSocketPairMessage>& m) -> std::optional<hvx::Data> {
        onOwnersQueue();
        return m->data();
      });
  auto sealed = [](uint32_t seq, size_t size) {
    return std::make_shared<HVXSocketPairOTRMessage>(1, false, true, 2, 1, 200, seq,
                                                     socketPairConnTestMessage(size, seq)->underlyingData());
  };
  // From the test body (not the owner's queue): a sealed fragmented message, plain and sealed
  // whole ones between its pieces.
  connection_->sendDataMessageCanFragment(sealed(1, 20000), true);
  connection_->sendDataMessage(socketPairConnTestMessage(100, 2));
  connection_->sendDataMessage(sealed(3, 200));
  connection_->sendDataMessage(std::make_shared<HVXSocketPairOTRMessage>(
      1, false, false, 2, 1, 200, 4, socketPairConnTestMessage(100, 4)->underlyingData()));
  connection_->sendDataMessage(sealed(5, 300));
  ASSERT_TRUE(waitRawFrames(7));
  std::vector<uint32_t> onTheWire;
  for (const auto& frame : rawFrames_) {
    auto message = HVXSocketPairMessage::messageWithData(frame);
    ASSERT_TRUE(message);
    auto* otr = dynamic_cast<HVXSocketPairOTRMessage*>(message.get());
    if (!otr || !otr->encrypted()) continue;
    auto inner = HVXSocketPairMessage::messageWithData(otr->data());
    auto fragment = std::dynamic_pointer_cast<HVXSocketPairFragmentedMessage>(inner);
    onTheWire.push_back(fragment ? 1000 + fragment->fragmentIndex() : inner->sequenceNumber());
  }
  EXPECT_EQ(sealedSequence, onTheWire);
  EXPECT_EQ(onTheWire, (std::vector<uint32_t>{1000, 3, 5, 1001, 1002}));
  EXPECT_FALSE(wrongQueue) << "the sealing hook ran on the owner's queue";

  const hvx::Data inner = socketPairConnTestMessage(100, 7)->underlyingData();
  writeRaw(HVXSocketPairOTRMessage(1, true, true, 2, 1, 200, 7, inner).underlyingData());
  ASSERT_TRUE(waitFor([&] { return delegate_->received.size() == 1; }));
  EXPECT_EQ(delegate_->received[0]->underlyingData(), inner);
  EXPECT_FALSE(wrongQueue) << "the opening hook ran on the owner's queue";
}

// With a runner the hooks run on its queue, beside the delegate's; the reports still come on
// the delegate's queue, in the order the frames came, and an end of the session after them.
TEST_F(SocketPairConnTestFixture, ARunnerTakesTheHooksAndTheReportsKeepTheirOrder) {
  struct OrderDelegate : SocketPairConnTestDelegate {
    std::vector<std::string> order;
    platform::Queue queue;
    int offQueue = 0;
    void connectionDidReceiveDataMessage(const std::shared_ptr<HVXSocketPairConnection>&,
                                         const std::shared_ptr<HVXSocketPairMessage>& m) override {
      if (!queue.isCurrent()) ++offQueue;
      order.push_back("message " + std::to_string(m->sequenceNumber()));
    }
    void connectionDidClose(const std::shared_ptr<HVXSocketPairConnection>&) override {
      if (!queue.isCurrent()) ++offQueue;
      order.push_back("closed");
    }
  };
  auto delegate = std::make_shared<OrderDelegate>();
  delegate->queue = queue_;
  const platform::Queue hookQueue = platform::Queue::serial("test.socketpair.hooks");
  int hooksOffTheirQueue = 0;
  connection_ = HVXSocketPairConnection::initWithSocketQueueDelegatePriorityConnectionID(localFd_, queue_, delegate, 200,
                                                                                         std::nullopt);
  connection_->setOTREncryptionBlockDecryptionBlock(
      [&](const hvx::Data& bytes, const std::string&) -> std::optional<hvx::Data> {
        if (!hookQueue.isCurrent()) ++hooksOffTheirQueue;
        return bytes;
      },
      [&](const std::shared_ptr<HVXSocketPairMessage>& m) -> std::optional<hvx::Data> {
        if (!hookQueue.isCurrent()) ++hooksOffTheirQueue;
        return m->data();
      },
      [hookQueue](platform::Task task) { hookQueue.async(std::move(task)); });
  connection_->start();
  connection_->sendDataMessage(std::make_shared<HVXSocketPairOTRMessage>(
      1, false, true, 2, 1, 200, 4, socketPairConnTestMessage(100, 4)->underlyingData()));
  ASSERT_TRUE(waitRawFrames(1));
  hvx::Data bytes;
  for (uint32_t seq : {1u, 2u, 3u}) {
    const hvx::Data frame =
        HVXSocketPairOTRMessage(1, true, true, 2, 1, 200, seq, socketPairConnTestMessage(100, seq)->underlyingData())
            .underlyingData();
    bytes.insert(bytes.end(), frame.begin(), frame.end());
  }
  writeRaw(bytes);
  ::close(rawFd_);  // the end comes right behind the frames
  rawFd_ = -1;
  ASSERT_TRUE(waitFor([&] { return delegate->order.size() == 4; }));
  EXPECT_EQ(delegate->order, (std::vector<std::string>{"message 1", "message 2", "message 3", "closed"}));
  EXPECT_EQ(delegate->offQueue, 0) << "reports on the delegate's queue";
  EXPECT_EQ(hooksOffTheirQueue, 0) << "both hooks on the runner's queue";
}

// Only a batch holding an encrypted envelope goes through the runner; plain frames go straight
// to the delegate's queue, but never past a sealed batch still waiting there, nor does the end.
TEST_F(SocketPairConnTestFixture, PlainFramesPassTheRunnerByButNeverASealedFrameBeforeThem) {
  auto delegate = std::make_shared<SocketPairConnTestDelegate>();
  std::vector<platform::Task> held;  // the runner's queue, run when the test says
  bool inRunner = false;
  std::vector<std::string> openedWhere;
  connection_ = HVXSocketPairConnection::initWithSocketQueueDelegatePriorityConnectionID(localFd_, queue_, delegate, 200,
                                                                                         std::nullopt);
  connection_->setOTREncryptionBlockDecryptionBlock(
      nullptr,
      [&](const std::shared_ptr<HVXSocketPairMessage>& m) -> std::optional<hvx::Data> {
        openedWhere.push_back(std::to_string(m->sequenceNumber()) + (inRunner ? " runner" : " delegate"));
        return m->data();
      },
      [&](platform::Task task) { held.push_back(std::move(task)); });
  connection_->start();
  auto envelope = [](uint32_t seq, bool encrypted) {
    return HVXSocketPairOTRMessage(1, encrypted, encrypted, 2, 1, 200, seq,
                                   socketPairConnTestMessage(100, seq)->underlyingData())
        .underlyingData();
  };
  auto sequences = [&] {
    std::vector<uint32_t> seen;
    for (const auto& m : delegate->received) seen.push_back(m->sequenceNumber());
    return seen;
  };
  writeRaw(envelope(1, false));
  writeRaw(socketPairConnTestMessage(100, 2)->underlyingData());
  ASSERT_TRUE(waitFor([&] { return delegate->received.size() == 2; }));
  EXPECT_TRUE(held.empty()) << "plain frames took no turn of the runner";

  writeRaw(envelope(3, true));
  ASSERT_TRUE(waitFor([&] { return rawUnread() == 0 && held.size() == 1; }));
  writeRaw(envelope(4, false));
  writeRaw(socketPairConnTestMessage(100, 5)->underlyingData());
  ::close(rawFd_);
  rawFd_ = -1;
  engine_.runUntil([] { return false; }, 0.5);
  EXPECT_EQ(sequences(), (std::vector<uint32_t>{1, 2})) << "nothing passes the sealed frame";
  EXPECT_EQ(delegate->closes, 0);

  while (!held.empty()) {
    std::vector<platform::Task> tasks = std::move(held);
    held.clear();
    inRunner = true;
    for (auto& task : tasks) task();
    inRunner = false;
    engine_.runReady();
  }
  ASSERT_TRUE(waitFor([&] { return delegate->closes == 1; }));
  EXPECT_EQ(sequences(), (std::vector<uint32_t>{1, 2, 3, 4, 5}));
  EXPECT_EQ(openedWhere, (std::vector<std::string>{"1 delegate", "3 runner", "4 runner"}));
}

TEST_F(SocketPairConnTestFixture, FailedEncryptionOfOnePieceDropsTheRest) {
  startLocal();
  connection_->setFragmentationSize(8000);
  int calls = 0;
  connection_->setOTREncryptionBlockDecryptionBlock(
      [&](const hvx::Data& bytes, const std::string&) -> std::optional<hvx::Data> {
        // Pieces are encrypted one by one. The first succeeds, the second fails, and the third and
        // fourth must never reach this callback, so calls stays at 2.
        if (++calls == 2) return std::nullopt;
        return bytes;
      },
      nullptr);
  auto big = socketPairConnTestMessage(30000, 1)->underlyingData();  // 4 pieces
  connection_->sendDataMessageCanFragment(std::make_shared<HVXSocketPairOTRMessage>(1, false, true, 1, 1, 200, 1, big), true);
  connection_->sendDataMessage(socketPairConnTestMessage(100, 2));
  // Waits for the queue to empty and not for two frames, because a wait for two would end before a
  // wrongly sent later piece could show up.
  ASSERT_TRUE(waitFor([&] {
    drainRaw();
    return connection_->isEmpty() && delegate_->empties > 0;
  }));
  ASSERT_EQ(rawFrames_.size(), 2u);
  EXPECT_EQ(rawFrames_[0][0], 24);  // the first piece
  EXPECT_EQ(rawFrames_[1][0], 0);   // then the next message; no later piece
  EXPECT_EQ(calls, 2);
}

TEST_F(SocketPairConnTestFixture, LowWaterAndRemovalOfPendingOTRMessages) {
  // Not started: nothing is written, so only the queueing steps dequeue.
  connection_ = HVXSocketPairConnection::initWithSocketQueueDelegatePriorityConnectionID(localFd_, queue_, delegate_, 200,
                                                                                         std::nullopt);
  connection_->setInFlightMessageCountLowWaterMark(3);
  connection_->setFragmentationSize(8000);
  // Only the class and the encryption flag vary, the two properties that decide whether a queued
  // message is removed.
  auto otr = [](uint32_t cls, bool encrypt) {
    return std::make_shared<HVXSocketPairOTRMessage>(1, false, encrypt, cls, 1, 200, 1, hvx::Data(10, 1));
  };
  // A piece leaving the queue is no report; a whole message leaving is.
  connection_->sendDataMessageCanFragment(socketPairConnTestMessage(20000, 1), true);
  engine_.runReady();
  EXPECT_TRUE(delegate_->lowWaterCounts.empty());
  connection_->sendDataMessage(otr(1, true));
  connection_->sendDataMessage(otr(1, false));
  connection_->sendDataMessage(otr(2, true));
  connection_->sendDataMessage(otr(1, true));
  connection_->sendDataMessageCanFragment(
      std::make_shared<HVXSocketPairOTRMessage>(1, false, true, 1, 1, 200, 2, hvx::Data(9000, 1)), true);
  // The fragmented plain message, already partly dequeued, still counts as one; the five after it
  // make six.
  EXPECT_EQ(connection_->inFlightMessageCount(), 6u);
  // Takes out the three encrypted class 1 messages, the fragmentable one among them. That leaves
  // 3, which equals the mark, and reaching the mark is enough for a report.
  connection_->removePendingMessagesForProtectionClass(1);
  // Class 1 unencrypted, class 2 and the plain fragmented message stay.
  EXPECT_EQ(connection_->inFlightMessageCount(), 3u);
  connection_->removePendingMessagesForProtectionClass(5);  // nothing removed, still reported
  engine_.runReady();
  // One report for each of the two removal calls.
  EXPECT_EQ(delegate_->lowWaterCounts.size(), 2u);
}

TEST_F(SocketPairConnTestFixture, CloseReportedOnceAndBytesOncePerArming) {
  startLocal();
  // Armed once for two writes, so the second write must give no further bytes report.
  connection_->setNotifyWhenConnectionReceivesBytes(true);
  writeRaw(socketPairConnTestMessage(100, 1)->underlyingData());
  ASSERT_TRUE(waitFor([&] { return delegate_->received.size() == 1; }));
  writeRaw(socketPairConnTestMessage(100, 2)->underlyingData());
  ASSERT_TRUE(waitFor([&] { return delegate_->received.size() == 2; }));
  EXPECT_EQ(delegate_->bytesReports, 1);
  ::close(rawFd_);
  // Keeps TearDown from closing the number again, which might by then belong to another
  // descriptor.
  rawFd_ = -1;
  ASSERT_TRUE(waitFor([&] { return delegate_->closes == 1; }));
  // The session has already closed because the peer went away; ending it now must not report a
  // second close.
  connection_->endSession();
  engine_.runReady();
  EXPECT_EQ(delegate_->closes, 1);
}

// What a peer writes, and whether the session survives it.
TEST_F(SocketPairConnTestFixture, ReadPathTable) {
  // Builds a bare header without a body: the command, three zero bytes and the length with its
  // highest byte first. 16001 ends in 0x3E, 0x81.
  auto frame = [](uint8_t command, uint32_t length) {
    hvx::Data h = {command, 0, 0, 0, static_cast<uint8_t>(length >> 24), static_cast<uint8_t>(length >> 16),
                   static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length)};
    return h;
  };
  // The three data bytes form no message by themselves; these frames test the bookkeeping of
  // fragment sets.
  auto fragment = [](uint32_t id, uint32_t index, uint32_t count) {
    return HVXSocketPairFragmentedMessage(id, index, count, hvx::Data{1, 2, 3}).underlyingData();
  };
  auto join = [](std::vector<hvx::Data> parts) {
    hvx::Data out;
    for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  // Each entry of writes is sent and read separately, so splitting or joining entries decides how
  // the bytes fall into reads.
  struct Case {
    const char* name;
    uint32_t maxAllowed;
    std::vector<hvx::Data> writes;
    size_t expectedMessages;
    bool expectClosed;
  };
  const hvx::Data one = socketPairConnTestMessage(100, 1)->underlyingData();
  std::vector<hvx::Data> byteByByte;
  for (uint8_t b : one) byteByByte.push_back(hvx::Data{b});
  // The size limit applies to the body alone: this frame is 16008 bytes long and passes a limit of
  // 16000.
  const hvx::Data full16000 = socketPairConnTestMessage(8 + 16000, 1)->underlyingData();
  // A length above the limit closes the session on the header alone, as no body follows. An
  // undecodable single frame is skipped, since its length still shows where the next one starts,
  // but a complete fragment set that decodes to nothing closes the session. Valid indexes run from
  // 0 to count - 1, so index 3 of 3 is out of range.
  const std::vector<Case> cases = {
      {"header split byte by byte", 0xFFFFFFFF, byteByByte, 1, false},
      {"several frames in one read", 0xFFFFFFFF, {join({one, one, one})}, 3, false},
      {"empty body", 0xFFFFFFFF, {frame(0, 0)}, 1, false},
      {"16000 at the default device's limit", 16000, {full16000}, 1, false},
      {"16001 above it", 16000, {frame(0, 16001)}, 0, true},
      {"unlimited owner, length above the bound", 0xFFFFFFFF, {frame(0, kHVXSocketPairMaxBodyLength + 1)}, 0, true},
      {"undecodable frame passed over", 0xFFFFFFFF, {join({frame(1, 0), one})}, 1, false},
      {"repeated fragment index", 0xFFFFFFFF, {join({fragment(1, 0, 3), fragment(1, 0, 3)})}, 0, true},
      {"fragment index out of range", 0xFFFFFFFF, {fragment(1, 3, 3)}, 0, true},
      {"fragment count changes within a set", 0xFFFFFFFF, {join({fragment(1, 0, 3), fragment(1, 1, 4)})}, 0, true},
      {"complete set that is no message", 0xFFFFFFFF, {join({fragment(1, 0, 2), fragment(1, 1, 2)})}, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Gives each case a new socket pair and connection, since many cases end with a closed
    // session.
    TearDown();
    // Replaced only after TearDown has run the old connection's remaining work, so late reports
    // land in the old delegate and not in this case's counts.
    delegate_ = std::make_shared<SocketPairConnTestDelegate>();
    rawBytes_.clear();
    rawFrames_.clear();
    SetUp();
    startLocal();
    // Set before the first write, so the limit already applies to the first header.
    connection_->setMaxAllowedMessageSize(c.maxAllowed);
    for (const auto& w : c.writes) {
      writeRaw(w);
      // Each write is read on its own before the next one goes.
      waitFor([&] { return rawUnread() == 0 || delegate_->closes > 0; });
    }
    if (c.expectClosed) {
      EXPECT_TRUE(waitFor([&] { return delegate_->closes == 1; }));
    } else {
      EXPECT_TRUE(waitFor([&] { return delegate_->received.size() == c.expectedMessages; }));
      EXPECT_EQ(delegate_->closes, 0);
    }
    // Checked for closing cases too: they must close without having delivered anything.
    EXPECT_EQ(delegate_->received.size(), c.expectedMessages);
  }
}

// The transport thread reports the socket readable, but the bytes are gone before the
// connection reads: its read gives EAGAIN, which must leave the session and its framing as they
// were.
TEST_F(SocketPairConnTestFixture, SpuriousWakeUpKeepsSession) {
  startLocal();
  const hvx::Data frame = socketPairConnTestMessage(100, 1)->underlyingData();
  const hvx::Data head(frame.begin(), frame.begin() + 3);
  // Three bytes are less than a header, so the connection has to keep them until more arrive.
  writeRaw(head);
  ASSERT_TRUE(waitFor([&] { return rawUnread() == 0; }));
  writeRaw(hvx::Data{0xEE});
  // Take the readiness into a posted handler without running it (runReady would also poll),
  // then steal the byte.
  const size_t before = engine_.pendingTaskCount();
  // Polls the watch set directly until the readiness has been posted as a task. The number of
  // tries is bounded, so a missing event fails the assertion below instead of hanging.
  for (int i = 0; i < 100 && engine_.pendingTaskCount() == before; ++i) engine_.watchSet()->dispatch(100);
  ASSERT_GT(engine_.pendingTaskCount(), before);
  uint8_t stolen = 0;
  // The test reads from the connection's own descriptor, which empties the socket before the
  // posted handler gets to run.
  ASSERT_EQ(::recv(localFd_, &stolen, 1, MSG_DONTWAIT), 1);
  engine_.runReady();
  EXPECT_EQ(delegate_->closes, 0);
  // The header's first three bytes are still held: the rest of the frame completes the message.
  writeRaw(hvx::Data(frame.begin() + 3, frame.end()));
  ASSERT_TRUE(waitFor([&] { return delegate_->received.size() == 1; }));
  EXPECT_EQ(delegate_->received[0]->underlyingData(), frame);
  EXPECT_EQ(delegate_->closes, 0);
}

TEST_F(SocketPairConnTestFixture, PartialSetsAreBoundedOldestFirst) {
  startLocal();
  // One more incomplete set than kept: the oldest (ID 0) is dropped, so completing it later
  // gives a set that never fills, while the newest still completes.
  hvx::Data inner = socketPairConnTestMessage(100, 1)->underlyingData();
  // A fragment size of 60 cuts the 100-byte message into two pieces, so [0] opens a set and [1]
  // completes it.
  auto pieces = HVXSocketPairFragmentedMessage::createMessageFragmentsFromOriginalMessageWithFragmentedMessageIDFragmentSize;
  for (uint32_t id = 0; id <= kHVXSocketPairMaxPartialFragmentSets; ++id) {
    writeRaw(pieces(inner, id, 60)[0]->underlyingData());
    // Each first piece is read before the next is written, so the sets begin in ID order and set 0
    // is the oldest.
    ASSERT_TRUE(waitFor([&] { return rawUnread() == 0; }));
  }
  writeRaw(pieces(inner, kHVXSocketPairMaxPartialFragmentSets, 60)[1]->underlyingData());
  ASSERT_TRUE(waitFor([&] { return delegate_->received.size() == 1; }));
  // Set 0's second piece now starts a new set of its own, which stays incomplete.
  writeRaw(pieces(inner, 0, 60)[1]->underlyingData());
  // Completing the newest set freed one place, and the new set 0 took it. The bound is reached but
  // not passed, so set 1 is still held and its second piece gives the second message.
  writeRaw(pieces(inner, 1, 60)[1]->underlyingData());
  ASSERT_TRUE(waitFor([&] { return delegate_->received.size() == 2; }));
  EXPECT_EQ(delegate_->closes, 0);
}

// The same exchange over TCP, as a check that the connection does not rely on a Unix socket pair.
TEST_F(SocketPairConnTestFixture, LoopbackTCP) {
  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 1), 0);
  // The port was left at zero, so the system chose one at bind; it is read back here for connect
  // to use.
  socklen_t length = sizeof address;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
  int client = ::socket(AF_INET, SOCK_STREAM, 0);
  // Returns before accept is called, because the listening socket's backlog completes the
  // connection. One thread is therefore enough.
  ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  int server = ::accept(listener, nullptr, nullptr);
  ::close(listener);
  // Made non-blocking only now: a non-blocking connect could have returned before the connection
  // was made.
  for (int fd : {client, server}) ::fcntl(fd, F_SETFL, O_NONBLOCK);
  auto a = makeConnection(client, delegate_);
  auto b = makeConnection(server, peerDelegate_);
  a->setFragmentationSize(8000);
  auto big = socketPairConnTestMessage(64 * 1024, 1);
  a->sendDataMessageCanFragment(big, true);
  a->sendDataMessage(socketPairConnTestMessage(100, 2));
  ASSERT_TRUE(waitFor([&] { return peerDelegate_->received.size() == 2; }));
  // The large message was queued first but arrives second, as the small one slips in between its
  // pieces.
  EXPECT_EQ(peerDelegate_->received[1]->underlyingData(), big->underlyingData());
  // These connections are locals that TearDown does not know about, so they are released here and
  // the engine then runs their remaining work.
  a.reset();
  b.reset();
  engine_.runReady();
}

TEST_F(SocketPairConnTestFixture, UndecryptableOTRIsDroppedAndStoredMessagesAreProcessed) {
  startLocal();
  connection_->setOTREncryptionBlockDecryptionBlock(
      nullptr, [](const std::shared_ptr<HVXSocketPairMessage>& m) -> std::optional<hvx::Data> {
        // Tells the two messages below apart by the seventh constructor argument, their sequence
        // number; their first arguments are equal.
        if (m->sequenceNumber() == 1) return std::nullopt;  // its class is locked
        return m->data();
      });
  const hvx::Data inner = socketPairConnTestMessage(100, 7)->underlyingData();
  HVXSocketPairOTRMessage locked(1, true, true, 1, 1, 200, 1, inner);
  HVXSocketPairOTRMessage open(1, true, true, 1, 1, 200, 2, inner);
  writeRaw(locked.underlyingData());
  writeRaw(open.underlyingData());
  // One delivery out of two writes: a message that cannot be decrypted is dropped, and the session
  // goes on to the next.
  ASSERT_TRUE(waitFor([&] { return delegate_->received.size() == 1; }));
  EXPECT_EQ(delegate_->received[0]->underlyingData(), inner);
  EXPECT_EQ(delegate_->closes, 0);
  // The owner hands in a message it held back: delivered as if just read.
  EXPECT_TRUE(connection_->processStoredIncomingMessage(std::make_shared<HVXSocketPairOTRMessage>(open)));
  // Runs the work that the hand-in left on the queue before the counts are checked.
  engine_.runReady();
  ASSERT_EQ(delegate_->received.size(), 2u);
  EXPECT_EQ(delegate_->identifiers.size(), 2u);  // the inner message is a data message
}
