#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/nexus/UserNexus.h"
#include "platform/runtime/TestEngine.h"

namespace {

using FrameBytes = std::vector<uint8_t>;

// What the platform told a protocol, and the protocol's own handle.
struct FrameCalls {
  int input = 0;
  int output = 0;
  int disconnected = 0;
};

const platform::FrameProtocolCallbacks kCountingCallbacks = [] {
  platform::FrameProtocolCallbacks made;
  made.inputAvailable = [](platform::FrameProtocolRecord* protocol, platform::FrameChannel*) {
    ++static_cast<FrameCalls*>(protocol->handle)->input;
  };
  made.outputAvailable = [](platform::FrameProtocolRecord* protocol, platform::FrameChannel*) {
    ++static_cast<FrameCalls*>(protocol->handle)->output;
  };
  made.disconnected = [](platform::FrameProtocolRecord* protocol, platform::FrameChannel*) {
    ++static_cast<FrameCalls*>(protocol->handle)->disconnected;
  };
  return made;
}();

class FrameChannelFixture : public ::testing::Test {
 public:
  void SetUp() override {
    nexus = platform::UserNexus::create("TestNexus");
    ASSERT_TRUE(nexus);
    int error = -1;
    channel = nexus->openChannel(platform::Queue::main(), &error);
    ASSERT_TRUE(channel) << error;
    EXPECT_EQ(error, 0);
    protocol.callbacks = &kCountingCallbacks;
    protocol.handle = &calls;
  }
  void TearDown() override {
    if (channel) channel->close();
  }

  // Binds the client port to this process and takes its end.
  void takeClientEnd() {
    ASSERT_EQ(channel->bindClientPort(::getpid(), std::nullopt, channel->key()), 0);
    int error = -1;
    clientEnd = channel->takeClientEnd(channel->key(), &error);
    ASSERT_TRUE(clientEnd.valid()) << error;
  }

  bool sendOutput(const FrameBytes& bytes) {
    platform::FrameBatch batch;
    if (channel->getOutputFrames(&protocol, 1, 0, 1, &batch) != 1) return false;
    std::memcpy(batch[0].unclaimedBytes().data(), bytes.data(), bytes.size());
    batch[0].setContentLength(static_cast<uint32_t>(bytes.size()));
    return channel->finalizeOutputFrames(&protocol, std::move(batch));
  }

  platform::TestEngine engine;
  std::shared_ptr<platform::UserNexus> nexus;
  std::shared_ptr<platform::FrameChannel> channel;
  platform::FrameProtocolRecord protocol;
  FrameCalls calls;
  hvx::UniqueFd clientEnd;
};

}  // namespace

TEST(UserNexus, EachChannelIsAnInstanceOfItsOwn) {
  platform::TestEngine engine;
  EXPECT_FALSE(platform::UserNexus::create(""));
  auto nexus = platform::UserNexus::create("N");
  ASSERT_TRUE(nexus);
  int error = 0;
  auto first = nexus->openChannel(platform::Queue::main(), &error);
  auto second = nexus->openChannel(platform::Queue::main(), &error);
  ASSERT_TRUE(first && second);
  EXPECT_NE(first->instance(), second->instance());
  EXPECT_NE(first->key(), second->key());
  EXPECT_EQ(nexus->openedChannels(), 2u);
  EXPECT_FALSE(nexus->openChannel(platform::Queue(), &error));
  EXPECT_EQ(error, EINVAL);
}

TEST_F(FrameChannelFixture, TheClientPortIsBoundOnceAndItsEndTakenOnceWithTheKey) {
  platform::NexusUUID wrong = channel->key();
  wrong[0] ^= 1;
  int error = 0;
  EXPECT_FALSE(channel->takeClientEnd(channel->key(), &error).valid());
  EXPECT_EQ(error, ENOENT);
  EXPECT_EQ(channel->bindClientPort(0, std::nullopt, channel->key()), EINVAL);
  EXPECT_EQ(channel->bindClientPort(::getpid(), std::nullopt, wrong), EACCES);
  EXPECT_EQ(channel->bindClientPort(::getpid(), std::nullopt, channel->key()), 0);
  EXPECT_EQ(channel->bindClientPort(::getpid(), std::nullopt, channel->key()), EEXIST);
  EXPECT_EQ(channel->boundPid(), ::getpid());
  EXPECT_FALSE(channel->takeClientEnd(wrong, &error).valid());
  EXPECT_EQ(error, EACCES);
  EXPECT_TRUE(channel->takeClientEnd(channel->key(), &error).valid());
  EXPECT_FALSE(channel->takeClientEnd(channel->key(), &error).valid());
  EXPECT_EQ(error, EBUSY);
}

TEST_F(FrameChannelFixture, OnlyTheAttachedProtocolGetsFrames) {
  takeClientEnd();
  platform::FrameBatch batch;
  EXPECT_EQ(channel->getOutputFrames(&protocol, 1, 0, 1, &batch), 0u);  // not attached yet
  EXPECT_FALSE(channel->attachInputHandler(nullptr));
  ASSERT_TRUE(channel->attachInputHandler(&protocol));
  EXPECT_EQ(protocol.outputHandler, channel.get());
  platform::FrameProtocolRecord other;
  other.callbacks = &kCountingCallbacks;
  EXPECT_FALSE(channel->attachInputHandler(&other));
  EXPECT_EQ(channel->getOutputFrames(&other, 1, 0, 1, &batch), 0u);
  // Frame sizes outside what a frame holds are not given.
  EXPECT_EQ(channel->getOutputFrames(&protocol, platform::FrameChannel::kFrameBytes + 1, 0, 1, &batch), 0u);
  EXPECT_EQ(channel->getOutputFrames(&protocol, 1, 100, 1, &batch), 0u);
  ASSERT_EQ(channel->getOutputFrames(&protocol, 1, 0, 3, &batch), 3u);
  EXPECT_EQ(batch[0].unclaimedLength(), platform::FrameChannel::kFrameBytes);
  EXPECT_FALSE(batch[0].setContentLength(platform::FrameChannel::kFrameBytes + 1));
  // Frames without content or finalised as failed are not sent.
  std::memcpy(batch[0].unclaimedBytes().data(), "ab", 2);
  batch[0].setContentLength(2);
  batch[1].setContentLength(1);
  batch[1].finalize(false);
  EXPECT_TRUE(channel->finalizeOutputFrames(&protocol, std::move(batch)));
  FrameBytes got(64);
  EXPECT_EQ(::recv(clientEnd.get(), got.data(), got.size(), MSG_DONTWAIT), 2);
  EXPECT_EQ(::recv(clientEnd.get(), got.data(), got.size(), MSG_DONTWAIT), -1);
  EXPECT_EQ(channel->framesSent(), 1u);

  // After detaching nothing more is told or given.
  channel->detachInputHandler(&protocol);
  ASSERT_EQ(::send(clientEnd.get(), "x", 1, 0), 1);
  engine.runUntil([] { return false; }, 0.05);
  EXPECT_EQ(calls.input, 0);
  EXPECT_EQ(channel->getInputFrames(&protocol, 1, 0, 16, &batch), 0u);
}

TEST_F(FrameChannelFixture, InputIsToldOnceAsItArrivesAndTheQueueHasALimit) {
  takeClientEnd();
  ASSERT_TRUE(channel->attachInputHandler(&protocol));
  const uint32_t most = platform::FrameChannel::kMostQueuedInputFrames;
  for (uint32_t i = 0; i < most + 10; ++i) {
    const uint8_t byte = static_cast<uint8_t>(i);
    ASSERT_EQ(::send(clientEnd.get(), &byte, 1, 0), 1);
  }
  ASSERT_TRUE(engine.runUntil([&] { return calls.input > 0; }, 5));
  // A protocol that reads nothing is not told again and again: the queue stops at its limit.
  engine.runUntil([] { return false; }, 0.05);
  EXPECT_EQ(calls.input, 1);
  EXPECT_EQ(channel->framesReceived(), most);
  platform::FrameBatch batch;
  ASSERT_EQ(channel->getInputFrames(&protocol, 1, 0, 16, &batch), 16u);
  EXPECT_EQ(batch[0].unclaimedLength(), 1u);
  EXPECT_EQ(batch[0].unclaimedBytes()[0], 0);
  EXPECT_EQ(batch[15].unclaimedBytes()[0], 15);
  for (platform::Frame& frame : batch) channel->finalizeInputFrame(frame, true);
  // Room again: the rest is read and told of.
  ASSERT_TRUE(engine.runUntil([&] { return channel->framesReceived() == most + 10; }, 5));
  EXPECT_EQ(calls.input, 2);
  size_t left = 0;
  for (int i = 0; i < 10 && channel->getInputFrames(&protocol, 1, 0, 16, &batch) > 0; ++i) left += batch.size();
  EXPECT_EQ(left, most + 10 - 16);
  EXPECT_EQ(channel->inputFramesFailed(), 0u);
}

TEST_F(FrameChannelFixture, FramesLongerThanAFrameOrOutsideTheAskedSizesAreDropped) {
  takeClientEnd();
  ASSERT_TRUE(channel->attachInputHandler(&protocol));
  const FrameBytes tooLong(platform::FrameChannel::kFrameBytes + 1, 1);
  ASSERT_EQ(::send(clientEnd.get(), tooLong.data(), tooLong.size(), 0), ssize_t(tooLong.size()));
  ASSERT_EQ(::send(clientEnd.get(), "", 0, 0), 0);
  ASSERT_EQ(::send(clientEnd.get(), "ok", 2, 0), 2);
  ASSERT_TRUE(engine.runUntil([&] { return channel->framesReceived() == 2; }, 5));
  EXPECT_EQ(channel->inputFramesTruncated(), 1u);
  platform::FrameBatch batch;
  ASSERT_EQ(channel->getInputFrames(&protocol, 1, 0, 16, &batch), 1u);  // the empty frame is below 1 byte
  EXPECT_EQ(batch[0].unclaimedLength(), 2u);
  EXPECT_EQ(channel->inputFramesFailed(), 1u);
}

TEST_F(FrameChannelFixture, OutputThatWaitsGoesWhenTheClientReadsAndTheProtocolHearsOfFreeFrames) {
  takeClientEnd();
  ASSERT_TRUE(channel->attachInputHandler(&protocol));
  const FrameBytes frame(8000, 3);
  size_t sent = 0;
  while (sent < 10000 && sendOutput(frame)) ++sent;
  ASSERT_LT(sent, 10000u);
  // Refused: every frame is out or waits.
  platform::FrameBatch batch;
  EXPECT_EQ(channel->getOutputFrames(&protocol, 1, 0, 1, &batch), 0u);
  size_t read = 0;
  EXPECT_TRUE(engine.runUntil(
      [&] {
        FrameBytes got(platform::FrameChannel::kFrameBytes);
        while (::recv(clientEnd.get(), got.data(), got.size(), MSG_DONTWAIT) > 0) ++read;
        return read == sent && calls.output > 0;
      },
      5))
      << read << " of " << sent;
  EXPECT_EQ(calls.output, 1);
  EXPECT_TRUE(sendOutput(frame));
}

TEST_F(FrameChannelFixture, TheClientsEndIsToldOnceAndEndsOutput) {
  takeClientEnd();
  ASSERT_TRUE(channel->attachInputHandler(&protocol));
  ASSERT_EQ(::send(clientEnd.get(), "a", 1, 0), 1);
  clientEnd.reset();
  ASSERT_TRUE(engine.runUntil([&] { return calls.disconnected > 0; }, 5));
  EXPECT_EQ(calls.input, 1);  // what came before the end is still told of
  engine.runUntil([] { return false; }, 0.05);
  EXPECT_EQ(calls.disconnected, 1);
  EXPECT_TRUE(channel->peerClosed());
  platform::FrameBatch batch;
  EXPECT_EQ(channel->getOutputFrames(&protocol, 1, 0, 1, &batch), 0u);
  EXPECT_EQ(channel->getInputFrames(&protocol, 1, 0, 16, &batch), 1u);
}

TEST_F(FrameChannelFixture, CloseEndsTheClientsChannelAndEveryCall) {
  takeClientEnd();
  ASSERT_TRUE(channel->attachInputHandler(&protocol));
  channel->close();
  channel->close();
  EXPECT_TRUE(channel->isClosed());
  char byte = 0;
  EXPECT_EQ(::recv(clientEnd.get(), &byte, 1, MSG_DONTWAIT), 0);
  platform::FrameBatch batch;
  EXPECT_EQ(channel->getOutputFrames(&protocol, 1, 0, 1, &batch), 0u);
  EXPECT_EQ(channel->getInputFrames(&protocol, 1, 0, 1, &batch), 0u);
  platform::FrameProtocolRecord later;
  later.callbacks = &kCountingCallbacks;
  EXPECT_FALSE(channel->attachInputHandler(&later));
}
