#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "HVXAgent/tunnel/inert/InertUTunController.h"
#include "platform/runtime/TestEngine.h"

namespace {

// The stand-in a daemon without the tunnel installs: every completion once, as a controller
// without a device and a link manager answers it.
class InertUTunControllerTest : public ::testing::Test {
 protected:
  platform::TestEngine engine_;
  hvx::tunnel::InertUTunController controller_;
};

}  // namespace

TEST_F(InertUTunControllerTest, OpenAnswersOnceOnItsQueueWithNoSocketAndCloseWithZeros) {
  int opens = 0;
  int socket = 0;
  std::optional<HVXError> error;
  bool onMain = false;
  controller_.openSocketWithOptionsQueueCompletionHandler(
      hvx::ValueDictionary{{std::string(HVXOpenSocketOptionCBUUIDKey), "peer"}}, {},
      [&](const std::optional<std::string>& version, uint64_t flags, const std::optional<HVXUTunController::UUIDBytes>& id,
          uint16_t minimum, int fd, const std::optional<HVXError>& e) {
        ++opens;
        socket = fd;
        error = e;
        onMain = platform::Queue::isMainThread();
        EXPECT_FALSE(version);
        EXPECT_EQ(flags, 0u);
        EXPECT_FALSE(id);
        EXPECT_EQ(minimum, 0);
      });
  EXPECT_EQ(opens, 0);  // asynchronous
  engine_.runReady();
  EXPECT_EQ(opens, 1);
  EXPECT_EQ(socket, -1);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->domain(), kHVXUTunErrorDomain);
  EXPECT_EQ(error->code(), kHVXUTunErrorUnableToCreateDevice);
  EXPECT_TRUE(onMain);

  std::vector<uint64_t> counters;
  controller_.closeSocketWithOptionsQueueCompletionHandler({}, {}, [&](uint64_t a, uint64_t b, uint64_t c, uint64_t d) {
    counters = {a, b, c, d};
  });
  engine_.runUntil([&] { return !counters.empty(); }, 5.0);
  EXPECT_EQ(counters, (std::vector<uint64_t>{0, 0, 0, 0}));
}

TEST_F(InertUTunControllerTest, LinkRequestsAnswerAsWithoutALink) {
  std::vector<std::string> answers;
  auto recordError = [&answers](const std::optional<HVXError>& e) {
    answers.push_back(e ? e->domain() + " " + std::to_string(e->code()) : "none");
  };
  controller_.createConnectionDataForDeviceLocalPartyIDDataReadyHandler(
      "session", "party", [&](const std::optional<hvx::Data>& data, const std::optional<HVXError>& e) {
        EXPECT_FALSE(data);
        recordError(e);
      });
  controller_.processRemoteConnectionDataForDeviceRemoteConnectionDataCompletionHandler("session", {}, recordError);
  controller_.connectGlobalLinkSessionInfoConnectReadyHandler("session", {}, recordError);
  controller_.disconnectGlobalLinkCompletionHandler("session", recordError);  // only a link would answer
  int64_t linkType = -1, ratType = -1;
  controller_.getLinkInformationForDeviceCompletionHandler("session", [&](int64_t link, int64_t rat) {
    linkType = link;
    ratType = rat;
  });
  EXPECT_TRUE(answers.empty());  // each on the main queue, later
  engine_.runReady();
  EXPECT_EQ(answers, (std::vector<std::string>{"UDPGlobalLink 8006", "UDPGlobalLink 8006", "GlobalLink 8006"}));
  EXPECT_EQ(linkType, 0);
  EXPECT_EQ(ratType, 0);
  EXPECT_TRUE(controller_.copyLinkStatsDict().empty());
  EXPECT_EQ(controller_.totalPacketsReceivedForDeviceServices("peer", {"a"}), 0u);
}

TEST(UTunNTPTimeOffsetTest, UsesTheWallReadingWithTheNarrowerBracket) {
  // Wall 1000 s with a bracket of 2 s around monotonic 11; wall 2000 s with a bracket of 1 s
  // around monotonic 12.5: the second is used.
  const uint64_t offset = hvx::ntpTimeOffsetFromReadings(10, 1000, 12, 2000, 13);
  EXPECT_EQ(offset, static_cast<uint64_t>((2000.0 + 2208988800.0 - 12.5) * 4294967296.0));
  EXPECT_EQ(hvx::ntpTimeOffsetFromReadings(10, 1000, 10.5, 2000, 13),
            static_cast<uint64_t>((1000.0 + 2208988800.0 - 10.25) * 4294967296.0));
  EXPECT_EQ(HVXNTPTimeOffset(), HVXNTPTimeOffset());  // once per process
}
