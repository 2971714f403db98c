#include "platform/vif/PacketPipeVirtualInterface.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

#include "platform/log/ScopedLogSink.h"
#include "platform/log/fake/RecordingLogSink.h"
#include "platform/runtime/TestEngine.h"
#include "tests/platform/vif/Ipv6UdpPackets.h"

namespace {

using namespace hvx::test::vif;

// Ends `vif` from inside its own handler: releases the last reference or invalidates it.
bool release_or_invalidate(std::shared_ptr<platform::PacketPipeVirtualInterface>& vif, const std::string& label) {
  // A null pointer means that an earlier packet already released the interface; false tells the
  // handler to record nothing.
  if (!vif) return false;
  if (label == "released") {
    vif.reset();
  } else {
    vif->invalidate();
  }
  return true;
}

class PacketPipeVirtualInterfaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    int error = 0;
    vif_ = platform::PacketPipeVirtualInterface::create("hvxpipe", &error);
    // A fatal failure in SetUp makes GoogleTest skip the test body, so the tests can use vif_
    // without checking it.
    ASSERT_NE(vif_, nullptr) << error;
    otherSide_ = vif_->takeOtherSide();
    ASSERT_TRUE(otherSide_.valid());
  }

  void startReading() {
    // The bytes are copied because the span is only a view of them. ASSERT_TRUE returns from the
    // function on failure, which is why this helper must return void.
    ASSERT_TRUE(vif_->startReading(platform::Queue::main(), [this](std::span<const uint8_t> packet) {
      read_.emplace_back(packet.begin(), packet.end());
    }));
  }

  // What the other side receives within a few seconds, or none.
  std::optional<std::vector<uint8_t>> receiveOnOtherSide() {
    // Waits up to 5000 milliseconds for a message, so that a lost packet fails the test instead of
    // hanging it.
    pollfd p{otherSide_.get(), POLLIN, 0};
    if (::poll(&p, 1, 5000) != 1) return std::nullopt;
    // One recv takes one whole message, and what does not fit the buffer would be cut off, so
    // there must be room for the largest packet; the vector is then trimmed to the size received.
    std::vector<uint8_t> packet(platform::VirtualInterface::kMaxPacketBytes);
    const ssize_t n = ::recv(otherSide_.get(), packet.data(), packet.size(), MSG_DONTWAIT);
    if (n < 0) return std::nullopt;
    packet.resize(static_cast<size_t>(n));
    return packet;
  }

  // Declared first and so destroyed last: the interface goes away while the engine still exists.
  platform::TestEngine engine_;
  std::shared_ptr<platform::PacketPipeVirtualInterface> vif_;
  hvx::UniqueFd otherSide_;
  std::vector<std::vector<uint8_t>> read_;
};

}  // namespace

TEST_F(PacketPipeVirtualInterfaceTest, AnswersAsATunDeviceWould) {
  EXPECT_EQ(vif_->kind(), platform::VirtualInterfaceKind::packetPipe);
  EXPECT_EQ(vif_->name(), "hvxpipe");
  EXPECT_EQ(vif_->index(), 0u);
  EXPECT_EQ(vif_->mtu(), 1500u);
  EXPECT_FALSE(vif_->isUp());
  EXPECT_EQ(vif_->setMTU(1380), 0);
  EXPECT_EQ(vif_->mtu(), 1380u);
  // One below 68, the smallest MTU that IPv4 allows; the next value is one above the largest
  // 16-bit number. Neither refusal changes the 1380 set before.
  EXPECT_EQ(vif_->setMTU(67), EINVAL);
  EXPECT_EQ(vif_->setMTU(65536), EINVAL);
  EXPECT_EQ(vif_->mtu(), 1380u);
  EXPECT_EQ(vif_->addAddress({ipv6Address("fe80::1:2"), 64}), 0);
  // The address alone decides what is a duplicate: a different prefix length does not make it new.
  EXPECT_EQ(vif_->addAddress({ipv6Address("fe80::1:2"), 128}), EEXIST);
  // An IPv6 address has 128 bits, so a prefix of 129 is refused and the list stays at one entry.
  EXPECT_EQ(vif_->addAddress({ipv6Address("fe80::1:3"), 129}), EINVAL);
  ASSERT_EQ(vif_->addresses().size(), 1u);
  EXPECT_TRUE(sameIpv6Address(vif_->addresses()[0].address, ipv6Address("fe80::1:2")));
  EXPECT_EQ(vif_->setUp(true), 0);
  EXPECT_TRUE(vif_->isUp());
  EXPECT_FALSE(vif_->takeOtherSide().valid());  // taken once
}

TEST_F(PacketPipeVirtualInterfaceTest, CarriesPacketsBothWaysOnePerMessage) {
  ASSERT_EQ(vif_->setUp(true), 0);
  startReading();
  // The two packets differ in length, so joined, cut or swapped messages would show in the
  // comparison.
  const std::vector<uint8_t> first = buildUdpPacket({ipv6Address("fd00::2"), ipv6Address("fd00::1"), 1, 2, "one"});
  const std::vector<uint8_t> second = buildUdpPacket({ipv6Address("fd00::2"), ipv6Address("fd00::1"), 1, 2, "second"});
  ASSERT_EQ(::send(otherSide_.get(), first.data(), first.size(), 0), static_cast<ssize_t>(first.size()));
  ASSERT_EQ(::send(otherSide_.get(), second.data(), second.size(), 0), static_cast<ssize_t>(second.size()));
  ASSERT_TRUE(engine_.runUntil([this] { return read_.size() == 2; }, 5.0));
  EXPECT_EQ(read_[0], first);
  EXPECT_EQ(read_[1], second);

  const std::vector<uint8_t> out = buildUdpPacket({ipv6Address("fd00::1"), ipv6Address("fd00::2"), 2, 1, "back"});
  ASSERT_EQ(vif_->writePacket(out), 0);
  EXPECT_EQ(receiveOnOtherSide(), out);
}

TEST_F(PacketPipeVirtualInterfaceTest, ADownPipeTakesNoPacketsAndAFullOneSaysTryAgain) {
  const std::vector<uint8_t> packet(1200, 0x60);
  // The pipe starts down, and writing needs setUp(true) first.
  EXPECT_EQ(vif_->writePacket(packet), EIO);
  ASSERT_EQ(vif_->setUp(true), 0);
  int answer = 0;
  // The loop ends at the first nonzero answer; the limit of 100000 keeps it finite if the pipe
  // never fills.
  int written = 0;
  // The socket pair's buffer holds a bounded number of messages nobody reads.
  for (; written < 100000 && (answer = vif_->writePacket(packet)) == 0; ++written) {
  }
  EXPECT_EQ(answer, EAGAIN);
  EXPECT_GT(written, 0);
  // The pipe is still full here, so the size check must come before the attempt to send, or the
  // answer would be EAGAIN again.
  EXPECT_EQ(vif_->writePacket(std::vector<uint8_t>(platform::VirtualInterface::kMaxPacketBytes + 1)), EMSGSIZE);
}

TEST_F(PacketPipeVirtualInterfaceTest, PassesOverEmptyAndOverlongMessages) {
  hvx::RecordingLogSink* recording = nullptr;
  auto sink = std::make_shared<hvx::RecordingLogSink>();
  recording = sink.get();
  hvx::ScopedLogSink scoped(sink);
  // The pipe is not set up in this test: reading works while it is down, unlike writing.
  startReading();
  std::vector<uint8_t> overlong(platform::VirtualInterface::kMaxPacketBytes + 10, 0x60);
  // A message must fit the send buffer whole, so the buffer is asked to be twice the size of the
  // overlong one.
  const int size = static_cast<int>(overlong.size() * 2);
  ::setsockopt(otherSide_.get(), SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  // An empty message makes recv return 0, just as a closed far end does; the pipe must not take it
  // for the end and stop reading.
  ASSERT_EQ(::send(otherSide_.get(), "", 0, 0), 0);
  ASSERT_EQ(::send(otherSide_.get(), overlong.data(), overlong.size(), 0), static_cast<ssize_t>(overlong.size()));
  const std::vector<uint8_t> packet = buildUdpPacket({ipv6Address("fd00::2"), ipv6Address("fd00::1"), 1, 2, "after"});
  ASSERT_EQ(::send(otherSide_.get(), packet.data(), packet.size(), 0), static_cast<ssize_t>(packet.size()));
  ASSERT_TRUE(engine_.runUntil([this] { return !read_.empty(); }, 5.0));
  // The good packet was sent last, so once it has arrived the two before it have already been
  // passed over.
  ASSERT_EQ(read_.size(), 1u);
  EXPECT_EQ(read_[0], packet);
  EXPECT_TRUE(recording->containsText("hvxpipe: dropped a packet of 65585 bytes"));
}

TEST_F(PacketPipeVirtualInterfaceTest, TheOtherSideClosingStopsReadingOnce) {
  auto sink = std::make_shared<hvx::RecordingLogSink>();
  hvx::ScopedLogSink scoped(sink);
  startReading();
  // Closes the descriptor, which is how the pipe learns that the far end is gone.
  otherSide_.reset();
  ASSERT_TRUE(engine_.runUntil([&sink] { return sink->containsText("hvxpipe: stopped reading packets"); }, 5.0));
  // Reading is off: the end of the other side is not read over and over.
  sink->clear();
  // The condition is never true, so the engine runs for the full 0.2 and a repeated stop message
  // would have time to appear.
  engine_.runUntil([] { return false; }, 0.2);
  EXPECT_TRUE(sink->records().empty());
  EXPECT_TRUE(read_.empty());
}

TEST_F(PacketPipeVirtualInterfaceTest, InvalidateEndsTheOtherSideAndFreesTheName) {
  ASSERT_EQ(vif_->setUp(true), 0);
  vif_->invalidate();
  char byte;
  // Zero means that the peer has closed; a pipe still open with nothing to read would give -1.
  EXPECT_EQ(::recv(otherSide_.get(), &byte, 1, MSG_DONTWAIT), 0);  // end of the pipe
  EXPECT_EQ(vif_->writePacket(std::vector<uint8_t>(40, 0x60)), ENODEV);
  EXPECT_EQ(vif_->setMTU(1400), ENODEV);
  EXPECT_FALSE(vif_->isUp());
  int error = 0;
  // vif_ still holds the old object, so it is invalidate, not destruction, that gives the name
  // back.
  EXPECT_NE(platform::PacketPipeVirtualInterface::create("hvxpipe", &error), nullptr) << error;
}

TEST_F(PacketPipeVirtualInterfaceTest, AHandlerMayInvalidateOrReleaseTheInterface) {
  // The handler ends the interface on the first of two waiting packets, then still reads the
  // packet and its own captures (ASan reports them if they went with the interface).
  for (const bool release : {false, true}) {
    int error = 0;
    std::shared_ptr<platform::PacketPipeVirtualInterface> vif =
        platform::PacketPipeVirtualInterface::create(release ? "hvxrel" : "hvxinv", &error);
    ASSERT_NE(vif, nullptr);
    hvx::UniqueFd other = vif->takeOtherSide();
    std::vector<std::string> seen;
    const std::string label = release ? "released" : "invalidated";
    // vif is captured by reference: a copy would be one more owner, and the reset inside the
    // handler would then not release the last one. label is captured by value and so belongs to
    // the handler, which uses it after the interface has ended.
    ASSERT_TRUE(vif->startReading(platform::Queue::main(), [&vif, &seen, label](std::span<const uint8_t> packet) {
      if (release_or_invalidate(vif, label)) seen.push_back(label + ":" + std::string(packet.begin(), packet.end()));
    }));
    ASSERT_EQ(::send(other.get(), "first", 5, 0), 5);
    ASSERT_EQ(::send(other.get(), "second", 6, 0), 6);
    ASSERT_TRUE(engine_.runUntil([&seen] { return !seen.empty(); }, 5.0));
    // Gives the second packet time to arrive, so the check below can tell that it was not
    // delivered.
    engine_.runUntil([] { return false; }, 0.1);
    EXPECT_EQ(seen, std::vector<std::string>{label + ":first"});
    // Releasing empties the test's own pointer, while invalidating leaves it set to a dead
    // interface.
    EXPECT_EQ(vif == nullptr, release);
  }
}

TEST(PacketPipeVirtualInterfaceNamesTest, NamesFollowTheKernelsRules) {
  struct Case {
    std::string name;
    int error;  // 0: made
  };
  // Linux keeps an interface name in 16 bytes including the closing zero, so 15 characters is the
  // longest that fits.
  const std::vector<Case> cases = {
      {"tun0", 0}, {"fifteen-bytes-x", 0}, {"sixteen-bytes-xx", EINVAL}, {".", EINVAL}, {"..", EINVAL},
      {"a/b", EINVAL}, {"a:b", EINVAL}, {"a b", EINVAL}, {"a\tb", EINVAL},
  };
  for (const Case& c : cases) {
    int error = 0;
    // The pointer is dropped at the end of each round, so no name stays taken for the next.
    std::shared_ptr<platform::PacketPipeVirtualInterface> vif = platform::PacketPipeVirtualInterface::create(c.name, &error);
    EXPECT_EQ(vif != nullptr, c.error == 0) << c.name;
    EXPECT_EQ(error, c.error) << c.name;
  }
  int error = 0;
  auto held = platform::PacketPipeVirtualInterface::create("held", &error);
  ASSERT_NE(held, nullptr);
  // The first pipe of that name is still alive, so the name is busy.
  EXPECT_EQ(platform::PacketPipeVirtualInterface::create("held", &error), nullptr);
  EXPECT_EQ(error, EBUSY);
  // Unnamed pipes get the first free "pipeN".
  auto pipe0 = platform::PacketPipeVirtualInterface::create("", &error);
  auto pipe1 = platform::PacketPipeVirtualInterface::create("", &error);
  ASSERT_TRUE(pipe0 && pipe1);
  EXPECT_EQ(pipe0->name(), "pipe0");
  EXPECT_EQ(pipe1->name(), "pipe1");
  pipe0.reset();
  // pipe1 is still held, so the lowest free number is 0 again, not 2.
  EXPECT_EQ(platform::PacketPipeVirtualInterface::create("", &error)->name(), "pipe0");
}
