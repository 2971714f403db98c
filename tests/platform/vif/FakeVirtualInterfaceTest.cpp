#include "platform/vif/fake/FakeVirtualInterface.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "platform/runtime/TestEngine.h"

namespace {

class FakeVirtualInterfaceTest : public ::testing::Test {
 protected:
  // Declared first, so it outlives the factory when the fixture is torn down.
  platform::TestEngine engine_;
  platform::FakeVirtualInterfaceFactory factory_;
};

}  // namespace

TEST_F(FakeVirtualInterfaceTest, DeliveredPacketsWaitForReadingAndPausesAndDieWithTheInterface) {
  std::shared_ptr<platform::VirtualInterface> vif = factory_.create("");
  ASSERT_NE(vif, nullptr);
  std::shared_ptr<platform::FakeVirtualInterface> fake = factory_.interfaces().at(0);
  // An empty name lets the factory choose one.
  EXPECT_EQ(fake->name(), "fake0");
  std::vector<std::vector<uint8_t>> read;
  fake->deliverPacket({1});  // before reading starts: kept
  ASSERT_TRUE(vif->startReading(platform::Queue::main(),
                                [&read](std::span<const uint8_t> p) { read.emplace_back(p.begin(), p.end()); }));
  fake->deliverPacket({2});
  vif->setReading(false);  // after the posts, before they run: still held back
  engine_.runReady();
  EXPECT_TRUE(read.empty());
  vif->setReading(true);
  engine_.runReady();
  EXPECT_EQ(read, (std::vector<std::vector<uint8_t>>{{1}, {2}}));
  // Posted while reading is on, yet lost because invalidate comes before the queue runs; read
  // stays at 2 packets.
  fake->deliverPacket({3});
  vif->invalidate();
  engine_.runReady();
  EXPECT_EQ(read.size(), 2u);
  EXPECT_EQ(vif->writePacket(std::vector<uint8_t>{4}), ENODEV);
}

TEST_F(FakeVirtualInterfaceTest, FailsOnCommand) {
  std::shared_ptr<platform::VirtualInterface> vif = factory_.create("hvx0");
  std::shared_ptr<platform::FakeVirtualInterface> fake = factory_.interfaces().at(0);
  EXPECT_EQ(vif->writePacket(std::vector<uint8_t>{1, 2}), 0);
  fake->failWritesWith(EAGAIN);
  EXPECT_EQ(vif->writePacket(std::vector<uint8_t>{3}), EAGAIN);
  // The packet refused with EAGAIN is not recorded as written.
  EXPECT_EQ(fake->writtenPackets(), (std::vector<std::vector<uint8_t>>{{1, 2}}));
  fake->failConfigurationWith(EPERM);
  EXPECT_EQ(vif->setMTU(1380), EPERM);
  EXPECT_EQ(vif->setUp(true), EPERM);
  factory_.failCreationWith("no more interfaces");
  std::string error;
  EXPECT_EQ(factory_.create("hvx1", &error), nullptr);
  EXPECT_EQ(error, "no more interfaces");
}
