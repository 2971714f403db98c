// The account send entry in both forms over a recording delivery controller and a recording
// paired-device delivery: the size limits, reflection, the Local account's proxy send, the
// combined completion of a local and a remote half, and the account gone before the class
// form's remote half runs.
#include "tests/HVXAgent/delivery/send/AccountSendFixture.h"

#include "HVXAgent/tunneldelivery/api/HVXUTunDeliveryController.h"
#include "platform/foundation/HVXDeviceProperties.h"
#include "platform/foundation/HVXMessageKeys.h"
#include "platform/messaging/QJCoding.h"
#include "tests/HVXAgent/tunneldelivery/fakes/QuietUTunDeliveryController.h"

namespace account_send_test {
namespace {

// What the paired-device delivery was asked; each device completes with `deviceResult`.
struct TunnelSend {
  // Holds only the plain data argument; the delivery also takes a protobuf, which is not recorded.
  std::optional<hvx::Data> data;
  int64_t priority = 0;
  std::optional<int64_t> command;
  // Keyed by destination, with the entry for each one as the sender passed it.
  std::map<std::string, ValueDictionary> devices;
};

class RecordingTunnelDelivery final : public hvx::tunneldelivery::testing::QuietUTunDeliveryController {
 public:
  void setDelegate(std::weak_ptr<HVXUTunDeliveryControllerDelegate>) override {}
  void addConnectivityDelegate(std::weak_ptr<HVXUTunDeliveryControllerConnectivityDelegate>) override {}
  void removeConnectivityDelegate(const std::shared_ptr<HVXUTunDeliveryControllerConnectivityDelegate>&) override {}
  void setTopics(const std::set<std::string>&) override {}
  void admissionPolicyChangedForTopicAllowed(const std::optional<std::string>&, bool) override {}
  void defaultPeerSetLinkPreferences(const std::string&) override {}
  void localAccountSetupCompleted() override {}
  bool defaultPeerIsConnected() const override { return true; }
  bool defaultPeerIsNearby() const override { return true; }
  bool defaultPeerIsCloudConnected() const override { return false; }
  void
  sendDataServiceProtobufResourcePathResourceMetadataPriorityDataProtectionClassNonWakingRequireBluetoothQueueOneIdentifierExpirationDateEnforceRemoteTimeoutsExpectsPeerResponseWantsAppAckCompressPayloadCompressedPeerResponseIdentifierMessageIDTopicQmtTopicCommandFromIDUriToDeviceIDBypassCadenzCadenzIdentifiersOverrideMessageTypeFallbackBlockCompletionBlock(
      const std::optional<hvx::Data>& data, const std::shared_ptr<HVXDService>&, const std::optional<HVXProtobuf>&,
      const std::optional<std::string>&, const std::optional<ValueDictionary>&, int64_t priority, uint32_t, bool,
      bool, const std::optional<std::string>&, const std::optional<hvx::Date>&, bool, bool, bool, bool, bool,
      const std::optional<std::string>&, const std::optional<std::string>&, const std::string&, const std::string&,
      std::optional<int64_t> command, const std::optional<std::string>&,
      const std::map<std::string, ValueDictionary>& uriToDeviceID, bool, const std::optional<std::vector<std::string>>&,
      int64_t, FallbackBlock, DeviceCompletionBlock completionBlock) override {
    sends.push_back({data, priority, command, uriToDeviceID});
    // Copied now, so a test that changes deviceResult later does not alter completions already
    // queued, and the queued block needs no pointer to this object.
    const int64_t result = deviceResult;
    // One completion is queued per destination: two entries give two results, and an empty map
    // gives none.
    for (const auto& [destination, entry] : uriToDeviceID) {
      // An entry without "device-id" still completes, with no device named.
      std::optional<std::string> device = Value(entry).get<std::string>("device-id");
      // Queued instead of called directly, which lets a test check the state between handing over
      // a send and receiving its result.
      platform::Queue::main().async([completionBlock, result, device] { completionBlock(result, device); });
    }
  }

  std::vector<TunnelSend> sends;
  // Non-zero by default, so the local half fails unless a test sets this to 0.
  int64_t deviceResult = 1;
};

class AccountSendEntryTest : public AccountSendFixture {
 protected:
  void SetUp() override {
    // The base goes first and its fatal failures end this method too. Its TearDown also resets the
    // instance installed here.
    ASSERT_NO_FATAL_FAILURE(AccountSendFixture::SetUp());
    hvx::Instances::installForTesting<::HVXUTunDeliveryController>(tunnel_);
  }

  void send(std::shared_ptr<HVXSendParameters> p, Calls& calls) {
    account_->sendMessageWithSendParametersWillSendBlockCompletionBlock(std::move(p), nullptr, calls.completion());
  }
  // A snapshot of the account, with the client's reflection decision.
  std::shared_ptr<const HVXDAccountSendMessageContext> snapshot(bool includeDefaultDevice) {
    std::shared_ptr<HVXDAccountSendMessageContext> context = account_->newSendMessageContext();
    EXPECT_TRUE(context);
    // EXPECT_TRUE records a failure without stopping, so a null snapshot must not be dereferenced
    // here.
    if (context) context->setShouldIncludeDefaultDevice(includeDefaultDevice);
    return context;
  }
  // Calls the static form, which receives the service and the snapshot but not the account. The
  // account then has to be found through the registry, which is why tests of this form arrange the
  // registry's list with care.
  void sendFromSnapshot(std::shared_ptr<HVXSendParameters> p, std::shared_ptr<const HVXDAccountSendMessageContext> context,
                        Calls& calls) {
    ::HVXDAccount::sendMessageWithSendParametersServiceThreadContextWillSendBlockCompletionBlock(
        std::move(p), account_->service(), std::move(context), nullptr, calls.completion());
  }

  std::shared_ptr<RecordingTunnelDelivery> tunnel_ = std::make_shared<RecordingTunnelDelivery>();
};

TEST_F(AccountSendEntryTest, PayloadLimitsAtEachPriorityAndTheBypass) {
  struct Case {
    size_t size;
    int64_t priority;
    bool bypass;
    bool sent;
  };
  // Both limits are inclusive. At priority 200 the limit is 5242880 bytes, or 5 * 1048576, and one
  // byte more is refused; at 300 it is 1048576. The size 1048577 fails at 300 but passes at 200,
  // which ties the smaller limit to the priority. The last two rows repeat refused sizes with the
  // bypass set.
  const Case cases[] = {
      {5242880, 200, false, true},  {5242881, 200, false, false}, {1048576, 300, false, true},
      {1048577, 300, false, false}, {1048577, 200, false, true},  {5242881, 200, true, true},
      {1048577, 300, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.size << " at " << c.priority << (c.bypass ? " bypassed" : ""));
    controller_->sends.clear();
    auto p = toBob(hvx::Data(c.size, 0x5a));
    p->setPriority(c.priority);
    p->setBypassSizeCheck(c.bypass);
    Calls calls;
    send(p, calls);
    EXPECT_EQ(controller_->sends.size(), c.sent ? 1u : 0u);
    // For a payload within the limit the test ends at the hand-over; the completion stays with the
    // controller.
    if (c.sent) continue;
    ASSERT_EQ(calls.calls.size(), 1u);
    EXPECT_EQ(calls.calls[0].code, 8);
    EXPECT_EQ(calls.calls[0].error->code(), 8);
    EXPECT_TRUE(calls.calls[0].lastCall);
  }
}

TEST_F(AccountSendEntryTest, InactiveRegistrationAnswers9WithoutError) {
  account_->fields.flags.isRegistrationActive = false;
  Calls calls;
  send(toBob(), calls);
  // The older form reports into the same Calls, so the two entries checked below are one from each
  // form. The queue is not run, so both answers must arrive before their calls return.
  account_->sendMessageBulkedPayloadFromIDToDestinationsUseDictAsTopLevelDataToEncryptEncryptPayloadWantsResponseExpirationDateCommandWantsDeliveryStatusDeliveryStatusContextMessageUUIDPriorityLocalDeliveryWillSendBlockCompletionBlock(
      std::nullopt, std::nullopt, "me@example.com", {kBob}, false, std::nullopt, false, false, std::nullopt,
      int64_t{100}, false, std::nullopt, std::nullopt, 200, false, nullptr, calls.completion());
  ASSERT_EQ(calls.calls.size(), 2u);
  for (const Call& call : calls.calls) {
    EXPECT_EQ(call.code, 9);
    EXPECT_FALSE(call.error);
    EXPECT_TRUE(call.lastCall);
  }
  EXPECT_TRUE(controller_->sends.empty());
}

TEST_F(AccountSendEntryTest, TheOlderSendGoesThroughTheEntry) {
  Calls calls;
  // The fifth argument asks for the dictionary itself to be the top level, so "k" is looked up
  // directly in what the controller received.
  account_->sendMessageBulkedPayloadFromIDToDestinationsUseDictAsTopLevelDataToEncryptEncryptPayloadWantsResponseExpirationDateCommandWantsDeliveryStatusDeliveryStatusContextMessageUUIDPriorityLocalDeliveryWillSendBlockCompletionBlock(
      ValueDictionary{{"k", Value("v")}}, std::nullopt, "me@example.com", {kBob}, true, std::nullopt, false, true,
      std::nullopt, int64_t{227}, false, std::nullopt, std::nullopt, 200, false, nullptr, calls.completion());
  ASSERT_EQ(controller_->sends.size(), 1u);
  EXPECT_EQ(Value(controller_->sends[0].dictionary).get<std::string>("k"), "v") << "top-level entries";
  controller_->answer(0, 0, true);
  // Counts final calls only, so non-final reports before the answer would be accepted.
  ASSERT_EQ(calls.finals(), 1u);
  EXPECT_EQ(calls.calls.back().code, 0);
}

TEST_F(AccountSendEntryTest, LocalFailureFirstThenRemoteSuccessGivesTheLocalErrorTwice) {
  auto p = toBob();
  // One destination for each half: the paired-device token is split off to the local delivery and
  // Bob stays with the controller.
  p->setDestinations(Strings{std::string(HVXDefaultPairedDevice), kBob});
  Calls calls;
  send(p, calls);
  ASSERT_EQ(tunnel_->sends.size(), 1u) << "the default paired device goes local";
  ASSERT_EQ(controller_->sends.size(), 1u);
  EXPECT_EQ(controller_->sends[0].toPeople, (Strings{kBob}));
  // The remote send is already with the controller but unanswered, while the tunnel's failure sits
  // in the queue. Running the queue now is what fixes the order, local result first.
  engine_.runReady();  // the local half fails first
  ASSERT_EQ(calls.calls.size(), 1u);
  // Copied rather than referenced, because the next recorded call may move the vector's elements.
  const Call local = calls.calls[0];
  EXPECT_NE(local.code, 0);
  ASSERT_TRUE(local.error);
  // Not final, because the remote half is still open.
  EXPECT_FALSE(local.lastCall);

  controller_->answer(0, 0, true);
  ASSERT_EQ(calls.calls.size(), 2u);
  // The remote half succeeded with 0, yet the final call repeats the local code and error: a later
  // success does not hide an earlier failure.
  EXPECT_EQ(calls.calls[1].code, local.code);
  EXPECT_EQ(calls.calls[1].error, local.error);
  EXPECT_TRUE(calls.calls[1].lastCall);
}

TEST_F(AccountSendEntryTest, ALocalAccountsRemoteSendIsOneUrgent228ThroughThePairedDeviceOrCode1) {
  for (bool proxy : {true, false}) {
    SCOPED_TRACE(proxy ? "proxy allowed" : "no proxy permission");
    // SetUp's account is also called "A1" and lookup by ID returns the first match, so it has to
    // leave before its replacement is made.
    registry_->list.clear();
    tunnel_->sends.clear();
    controller_->sends.clear();
    account_ = makeAccount("A1", makeService({{std::string(HVXServicePropertyProxyDelivery), Value(proxy)}}));
    // Type 2 is what makes this account the Local one; the remaining settings come from
    // makeAccount.
    account_->accountTypeValue = 2;
    tunnel_->deviceResult = 0;
    Calls calls;
    send(toBob(), calls);
    // Lets the tunnel's queued completion arrive before the results are counted.
    engine_.runReady();
    EXPECT_TRUE(controller_->sends.empty()) << "nothing goes to the server";
    if (!proxy) {
      ASSERT_EQ(calls.calls.size(), 1u);
      EXPECT_EQ(calls.calls[0].code, 1);
      EXPECT_EQ(calls.calls[0].error->code(), 1);
      EXPECT_TRUE(calls.calls[0].lastCall);
      EXPECT_TRUE(tunnel_->sends.empty());
      continue;
    }
    ASSERT_EQ(tunnel_->sends.size(), 1u);
    const TunnelSend& sent = tunnel_->sends[0];
    // The outer command and priority belong to the proxy send; toBob had set command 100, which
    // does not appear here.
    EXPECT_EQ(sent.command, 228);
    EXPECT_EQ(sent.priority, 300);
    ASSERT_TRUE(sent.data);
    // The payload is itself an encoded dictionary holding the first send's parameters, so it is
    // decoded before its entries are checked.
    std::optional<ValueDictionary> inner = QJDecodeDictionary(*sent.data);
    ASSERT_TRUE(inner) << "the message is the first send's parameters";
    // The same mark keeps a message from being reflected, as the "already proxied" row of the
    // class form test shows.
    EXPECT_EQ(Value(*inner).get<bool>("isProxiedOutgoingMessage"), true);
    // Bob remains the destination inside the message, although the message itself travels to the
    // paired device.
    EXPECT_EQ(Value(*inner).get<Value::Array>("destinations"), (Value::Array{Value(kBob)}));
    EXPECT_EQ(calls.finals(), 1u);
    EXPECT_EQ(calls.calls.back().code, 0);
  }
}

TEST_F(AccountSendEntryTest, ClassFormReflectsExceptFor130AndProxiedMessages) {
  account_ = makeAccount("A1", makeService({{std::string(HVXServicePropertyLocalReflectedSend), Value(true)}}));
  // Replaces the whole list, dropping SetUp's account, which has the same ID and a service without
  // reflection.
  registry_->list = {account_};
  struct Case {
    const char* name;
    int64_t command;
    bool proxied;
    bool include;
    bool reflected;
  };
  // The first row meets all the conditions and each later row breaks exactly one, so a false
  // answer has a single cause.
  const Case cases[] = {
      {"reflected", 100, false, true, true},
      {"command 130", 130, false, true, false},
      {"already proxied", 100, true, true, false},
      {"the client did not ask", 100, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tunnel_->sends.clear();
    controller_->sends.clear();
    auto p = toBob();
    p->setCommand(c.command);
    p->setIsProxiedOutgoingMessage(c.proxied);
    Calls calls;
    sendFromSnapshot(p, snapshot(c.include), calls);
    // Moves the remote half to the controller and lets the reflected copy fail, since deviceResult
    // is still 1.
    engine_.runReady();
    const Strings expected = c.reflected ? Strings{kBob, std::string(HVXDefaultPairedDevice)} : Strings{kBob};
    // Reflection appends the paired device after Bob in the caller's own parameters, so p shows
    // the change after the send.
    EXPECT_EQ(p->destinations(), expected);
    EXPECT_EQ(tunnel_->sends.size(), c.reflected ? 1u : 0u);
    ASSERT_EQ(controller_->sends.size(), 1u);
    controller_->answer(0, 0, true);
    // Runs whatever the answer may have queued, so that a late extra call would be counted below.
    engine_.runReady();
    // The reflected copy's failure never reaches the caller: one call, final, success.
    ASSERT_EQ(calls.calls.size(), 1u);
    EXPECT_EQ(calls.calls[0].code, 0);
    EXPECT_TRUE(calls.calls[0].lastCall);
  }
}

TEST_F(AccountSendEntryTest, ClassFormWithTheAccountGoneCompletesOnceWithCode2) {
  // Taken while the account is still registered; the order matters, as the send must start from a
  // valid snapshot.
  auto context = snapshot(false);
  // The account object lives on in account_. Gone here means that the registry no longer finds it.
  registry_->list.clear();
  Calls calls;
  sendFromSnapshot(toBob(), context, calls);
  EXPECT_TRUE(calls.calls.empty()) << "the remote half waits for the main queue";
  engine_.runReady();
  EXPECT_TRUE(controller_->sends.empty());
  ASSERT_EQ(calls.calls.size(), 1u);
  EXPECT_EQ(calls.calls[0].code, 2);
  EXPECT_EQ(calls.calls[0].error->code(), 2);
  EXPECT_TRUE(calls.calls[0].lastCall);
}

TEST_F(AccountSendEntryTest, TheSnapshotDoesNotFollowTheAccount) {
  auto context = snapshot(false);
  // Both changes come after the snapshot, so seeing either of them below would mean it reads the
  // live account.
  account_->fields.flags.isRegistrationActive = false;
  account_->displayNameValue = "later@example.com";
  EXPECT_TRUE(context->isRegistrationActive());
  // The fake had no display name when the snapshot was taken, so the name set later must not
  // appear.
  EXPECT_FALSE(context->accountDisplayName());
  EXPECT_EQ(context->serviceIdentifier(), kServiceID);
  EXPECT_EQ(context->servicePushTopic(), kTopic);
  EXPECT_FALSE(context->vexloIDPrimaryDependentRegistrations()) << "no account-based account on the service";
  EXPECT_FALSE(context->defaultPairedDependentRegistrations());
  EXPECT_FALSE(context->subService());
}

}  // namespace
}  // namespace account_send_test
