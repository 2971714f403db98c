// The session controller's side of the invitation pushes: made only with the preference set,
// the handler's only listener, forwarding to its delegate.
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "HVXAgent/relaytest/controller/RelayTestInvitationPushes.h"
#include "platform/instances/Instances.h"
#include "platform/log/ScopedLogSink.h"
#include "platform/log/fake/RecordingLogSink.h"
#include "platform/prefs/PreferenceStore.h"
#include "platform/prefs/QLPreferences.h"
#include "platform/prefs/SharedPreferenceStore.h"
#include "platform/push/HVXPushHandler.h"
#include "platform/runtime/TestEngine.h"
#include "platform/strings/Base64Data.h"
#include "tests/support/TemporaryDirectory.h"

namespace {

class RelayTestPushesRecordingDelegate final : public HVXInvitationPushHandlerListener {
 public:
  bool implementsInvitationPushCommand(HVXInvitationPushCommand) const override { return true; }
  Result handlerSessionCancelled(const Handler&, const HVXInvitationCancelArguments& a) override {
    cancelledPeers.push_back(a.peerID ? a.peerID->description() : "");
    return std::nullopt;
  }
  Result handlerSessionInitated(const Handler&, const HVXInvitationInitiateArguments&) override { return std::nullopt; }
  Result handlerSessionAccepted(const Handler&, const HVXInvitationAcceptArguments&) override { return std::nullopt; }
  Result handlerSessionRejected(const Handler&, const HVXInvitationRejectArguments&) override { return std::nullopt; }
  Result handlerIncomingMessage(const Handler&, const HVXInvitationSendMessageArguments&) override {
    return std::nullopt;
  }
  Result handlerRelayInitiated(const Handler&, const HVXInvitationRelayInitiateArguments&) override {
    return std::nullopt;
  }
  Result handlerRelayUpdated(const Handler&, const HVXInvitationRelayUpdateArguments&) override { return std::nullopt; }
  Result handlerRelayCancelled(const Handler&, const HVXInvitationRelayCancelArguments&) override {
    return std::nullopt;
  }
  std::vector<std::string> cancelledPeers;
};

class RelayTestInvitationPushesFixture : public ::testing::Test {
 protected:
  // The store opens in a new temporary directory, so the preference starts out unset and a test
  // has to set it before calling create.
  void SetUp() override {
    store_ = platform::PreferenceStore::open(root_.path() / "prefs");
    platform::SharedPreferenceStore::install(store_);
  }
  // Queued deliveries run first, while the shared instances and the preference store they may use
  // are still installed.
  void TearDown() override {
    engine_.runReady();
    hvx::Instances::resetForTesting();
    platform::SharedPreferenceStore::install(nullptr);
  }
  std::shared_ptr<HVXPushHandler> push() { return HVXPushHandler::sharedInstanceWithPortName("com.vexlo.halvixd.vps"); }

  platform::TestEngine engine_;
  hvx::test::TemporaryDirectory root_;
  std::shared_ptr<platform::PreferenceStore> store_;
};

}  // namespace

// The object is made either way; without the preference it has no handler and adds no listener to
// the push port.
TEST_F(RelayTestInvitationPushesFixture, WithoutThePreferenceThereIsNoHandler) {
  auto pushes = hvx::relaytest::RelayTestInvitationPushes::create(nullptr);
  EXPECT_EQ(pushes->pushHandler(), nullptr);
  EXPECT_EQ(push()->listenerCount(), 0u);
}

TEST_F(RelayTestInvitationPushesFixture, WithThePreferenceTheThreeTopicsReachTheDelegate) {
  ASSERT_TRUE(QLSetDomainBoolForKey("com.vexlo.hvx", "HVXRelayTestEnabled", true));
  auto sink = std::make_shared<hvx::RecordingLogSink>();
  const hvx::ScopedLogSink scoped(sink);
  auto delegate = std::make_shared<RelayTestPushesRecordingDelegate>();
  auto pushes = hvx::relaytest::RelayTestInvitationPushes::create(delegate);
  ASSERT_NE(pushes->pushHandler(), nullptr);
  EXPECT_TRUE(sink->containsText("Add invitationPushHandler for topics [com.vexlo.qvt, com.vexlo.private.kq, "
                                 "com.vexlo.private.ferrix.invitation.screensharing]"));
  EXPECT_TRUE(pushes->pushHandler()->registered());
  EXPECT_EQ(pushes->pushHandler()->copyHandlersForEnumerating().size(), 1u);
  EXPECT_EQ(push()->requestedTopics(),
            (HVXPushHandler::Topics{"com.vexlo.qvt", "com.vexlo.private.kq",
                                    "com.vexlo.private.ferrix.invitation.screensharing"}));

  const hvx::ValueDictionary cancel{{"c", hvx::Value(4)}, {"I", hvx::Value("peer")}};
  EXPECT_EQ(push()->deliverPushForTesting(cancel, "com.vexlo.private.kq"), 1u);
  engine_.runReady();
  EXPECT_EQ(delegate->cancelledPeers.size(), 1u);

  pushes.reset();
  EXPECT_EQ(push()->listenerCount(), 0u);
}

// Sixteen bytes of 0xab would print in full as "AB" sixteen times. The check that the line was
// logged comes first, since the absence of the full ID would prove nothing if no line had been
// written. A null delegate does not prevent the logging.
TEST_F(RelayTestInvitationPushesFixture, TheArrivalLogTruncatesTheConference) {
  ASSERT_TRUE(QLSetDomainBoolForKey("com.vexlo.hvx", "HVXRelayTestEnabled", true));
  auto sink = std::make_shared<hvx::RecordingLogSink>();
  const hvx::ScopedLogSink scoped(sink);
  auto pushes = hvx::relaytest::RelayTestInvitationPushes::create(nullptr);
  const std::vector<uint8_t> token(16, 0xab);
  push()->deliverPushForTesting(
      hvx::ValueDictionary{{"c", hvx::Value(4)}, {"s", hvx::Value(PXStringFromBaseData(token))}}, "com.vexlo.qvt");
  engine_.runReady();
  EXPECT_TRUE(sink->containsText("Invitation push cancel on com.vexlo.qvt"));
  EXPECT_FALSE(sink->containsText("ABABABABABABABABABABABABABABABAB")) << "the whole conference ID is in the log";
}
