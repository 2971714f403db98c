#pragma once

// A Bluetooth classic link over a socket pair on the test engine: the test plays the peer on
// the pair's other end.

#include <gtest/gtest.h>
#include <poll.h>

#include <memory>
#include <string>

#include "platform/instances/Instances.h"
#include "platform/runtime/TestEngine.h"
#include "tests/HVXAgent/links/btclassic/RecordingBTLinkDelegate.h"
#include "tests/support/TemporaryDirectory.h"

namespace hvx::bt_link_test {

class BTLinkSocketPairFixture : public ::testing::Test {
 public:
  void SetUp() override {
    ASSERT_TRUE(root_.ready());
    engine_.advance(1);  // links made at a monotonic time other than 0, as on a running host
    delegate_ = std::make_shared<RecordingBTLinkDelegate>();
    pipe_ = SocketPairPipe::make();
    ASSERT_TRUE(pipe_);
    link_ = links::HVXBTLink::initWithPipeUseCordrelChannelWithDeviceUniqueIDCbuuid(pipe_, true, std::nullopt,
                                                                                    std::string("PEER"));
    ASSERT_TRUE(link_);
    link_->setDelegate(delegate_);
  }
  void TearDown() override {
    link_.reset();
    engine_.runReady();
    hvx::Instances::resetForTesting();
  }

  // Starts the link and runs its first write readiness.
  void connectLink() {
    link_->start();
    engine_.runReady();
  }
  void writePeer(const Bytes& bytes) {
    ASSERT_EQ(::write(pipe_->other.get(), bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    engine_.runReady();
  }
  // Every byte the peer can read now (waiting up to 1 s for the first).
  Bytes readPeer(int firstWaitMs = 1000) {
    Bytes got;
    pollfd ready{pipe_->other.get(), POLLIN, 0};
    if (::poll(&ready, 1, firstWaitMs) <= 0) return got;
    uint8_t chunk[65536];
    for (;;) {
      const ssize_t n = ::recv(pipe_->other.get(), chunk, sizeof chunk, MSG_DONTWAIT);
      if (n <= 0) break;
      got.insert(got.end(), chunk, chunk + n);
    }
    return got;
  }
  HVXLinkSendResult send(const Bytes& bytes) {
    return link_->sendPacketBufferToDeviceUniqueIDCbuuid(btTestPacket(bytes).release(), std::nullopt, std::nullopt);
  }

  platform::TestEngine engine_;
  test::TemporaryRoot root_{"hvx-bt-link"};
  std::shared_ptr<SocketPairPipe> pipe_;
  std::shared_ptr<RecordingBTLinkDelegate> delegate_ = std::make_shared<RecordingBTLinkDelegate>();
  std::shared_ptr<links::HVXBTLink> link_;
};

}  // namespace hvx::bt_link_test
