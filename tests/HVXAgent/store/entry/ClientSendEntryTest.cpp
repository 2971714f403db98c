// The client send entry: the device-activity rule, the "device:" rewriting of a non-local
// account, the priority and encryption corrections, the Local-account switch, the budget and
// entitlement refusals and how results reach the client.
#include <gtest/gtest.h>

#include "HVXAgent/store/entry/SendEntryRules.h"
#include "platform/foundation/HVXDeviceProperties.h"
#include "platform/foundation/HVXMessageKeys.h"
#include "tests/HVXAgent/store/entry/ClientSendFixture.h"

namespace entry_test {
namespace {

using hvx::store::entry::canSendMessageToDestinations;
using hvx::store::entry::DeviceActivity;

// The destinations below spell these bytes as hex: "abcd01" matches in spite of its lower case,
// and "ABCD02" differs in the last byte.
const hvx::Data kPairedToken{0xAB, 0xCD, 0x01};

// The baseline that the rule can refuse: account type 2, with a paired device known by ID and by
// token. Each variant below changes only what its case is about.
DeviceActivity localAccount() {
  DeviceActivity activity;
  activity.accountType = 2;
  activity.pairedDeviceUniqueID = kPaired;
  activity.pairedDevicePushToken = kPairedToken;
  return activity;
}

// Refusal needs all of the conditions together, so one exemption is enough to allow a send. More
// than one destination is exempt, but an empty list is refused. While the paired device is being
// switched, even the default paired device constant is refused.
TEST(DeviceActivityRule, OnlyALocalAccountToOneInactiveDestinationIsRefused) {
  struct Case {
    const char* name;
    DeviceActivity activity;
    Strings destinations;
    bool allowed;
  };
  DeviceActivity phone = localAccount();
  phone.accountType = 0;
  DeviceActivity proxy = localAccount();
  proxy.serviceAllowsProxyDelivery = true;
  DeviceActivity inactive = localAccount();
  inactive.serviceAllowsSendingToInactiveDevice = true;
  DeviceActivity switching = localAccount();
  switching.switchingPairedDevice = true;
  DeviceActivity unpaired = localAccount();
  // Both are cleared because either one can match a destination on its own: the unique ID a
  // "device:" destination, the push token a "token:" one.
  unpaired.pairedDeviceUniqueID.reset();
  unpaired.pairedDevicePushToken.reset();
  const Case cases[] = {
      {"non-local account", phone, {"device:OTHER"}, true},
      {"two destinations", localAccount(), {"device:OTHER", "device:ANOTHER"}, true},
      {"proxy delivery", proxy, {"device:OTHER"}, true},
      {"inactive devices allowed", inactive, {"device:OTHER"}, true},
      {"default paired device constant", localAccount(), {"__HVX_DEFAULT_PAIRED_DEVICE__"}, true},
      {"paired unique ID, prefixed, other case", localAccount(), {"device:paired-device-1"}, true},
      {"contains the paired token", localAccount(), {"token:abcd01/mailto:me@example.com"}, true},
      {"another device", localAccount(), {"device:OTHER"}, false},
      {"another token", localAccount(), {"token:ABCD02/mailto:me@example.com"}, false},
      {"no destination", localAccount(), {}, false},
      {"paired device while switching", switching, {std::string(HVXDefaultPairedDevice)}, false},
      {"no paired device", unpaired, {"device:PAIRED-DEVICE-1"}, false},
  };
  for (const Case& c : cases) {
    // The case name is printed with a failure, and EXPECT lets the remaining rows run.
    EXPECT_EQ(canSendMessageToDestinations(c.activity, c.destinations), c.allowed) << c.name;
  }
}

// A rewritten destination loses its place: "device:WATCH" leaves the front and its token form goes
// behind the mailto entry. Anything that can't be rewritten stays as it was, so no recipient is
// lost.
TEST(DeviceDestinations, ANonLocalAccountsDeviceDestinationsBecomeTokenDestinationsAtTheEnd) {
  // The push token bytes 0A 0B become the hex "0A0B", and the URI of the identity follows after a
  // slash, which gives "token:0A0B/tel:+15550100".
  const ValueDictionary withToken{
      {std::string(HVXDevicePropertyPushToken), Value(hvx::Data{0x0A, 0x0B})},
      {std::string(HVXDevicePropertyIdentities),
       Value(Value::Array{Value(ValueDictionary{{std::string(HVXDevicePropertyIdentitiesURI), Value("tel:+15550100")}})})}};
  const ValueDictionary withoutToken{
      {std::string(HVXDevicePropertyIdentities),
       Value(Value::Array{Value(ValueDictionary{{std::string(HVXDevicePropertyIdentitiesURI), Value("tel:+15550100")}})})}};
  // The lookup receives the ID without its "device:" prefix. An unset result means an unknown
  // device, which differs from a known one without a push token, though both keep their
  // destination.
  auto find = [&](const std::string& id) -> std::optional<ValueDictionary> {
    if (id == "WATCH") return withToken;
    if (id == "TOKENLESS") return withoutToken;
    return std::nullopt;
  };
  struct Case {
    const char* name;
    Strings destinations;
    Strings expected;
  };
  const Case cases[] = {
      {"found: removed, token ID appended",
       {"device:WATCH", "mailto:bob@example.com"},
       {"mailto:bob@example.com", "token:0A0B/tel:+15550100"}},
      {"unknown device stays", {"device:NOBODY", "mailto:bob@example.com"}, {"device:NOBODY", "mailto:bob@example.com"}},
      {"device without a push token keeps its destination", {"device:TOKENLESS"}, {"device:TOKENLESS"}},
      {"other destinations untouched", {"mailto:bob@example.com"}, {"mailto:bob@example.com"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(hvx::store::entry::rewriteDeviceDestinations(c.destinations, kTopic, find), c.expected) << c.name;
  }
}

// An entitlement's value is the list of services it covers. The messaging entitlement is included
// each time, since without it the send would be refused before its priority was looked at.
ValueDictionary grant(std::initializer_list<std::string_view> entitlements) {
  ValueDictionary granted{{std::string(kHVXMessagingEntitlement), Value(Value::Array{Value(kService)})}};
  for (std::string_view e : entitlements) granted.set(std::string(e), Value(Value::Array{Value(kService)}));
  return granted;
}

// Either of the two entitlements is enough to keep 300; without one it drops to 200. A value that
// isn't a known priority, such as 150, also becomes 200, while 100 passes unchanged.
TEST_F(ClientSendFixture, PriorityIsCorrectedByTheUrgentEntitlements) {
  struct Case {
    const char* name;
    int64_t asked;
    ValueDictionary entitlements;
    int64_t settled;
  };
  const Case cases[] = {
      {"300 with the high-priority entitlement", 300, grant({kHVXHighPriorityMessagingEntitlement}), 300},
      {"300 with the urgent entitlement", 300, grant({kHVXUrgentPriorityMessagingEntitlement}), 300},
      {"300 with both", 300,
       grant({kHVXHighPriorityMessagingEntitlement, kHVXUrgentPriorityMessagingEntitlement}), 300},
      {"300 with neither", 300, grant({}), 200},
      {"150 is not a priority", 150, grant({}), 200},
      {"100 stays", 100, grant({}), 100},
  };
  for (const Case& c : cases) {
    // Cleared so that index 0 is this row's message. The entitlements are read at the time of the
    // send, so setting them just before it is enough.
    routed_.clear();
    entitlements_ = c.entitlements;
    send({{"priority", Value(c.asked)}});
    ASSERT_EQ(routed_.size(), 1u) << c.name;
    EXPECT_EQ(routed_[0].parameters.priority(), c.settled) << c.name;
  }
}

// Encryption is switched on for priority 300 and for the local ad-hoc types shown, even at
// priority 100. The accessory payload wins over the priority: it stays unencrypted at 300 and
// loses its compression too.
TEST(EncryptionDefaults, OnlyMessagesThatAreNotBulkableAreEncryptedUnasked) {
  struct Case {
    const char* name;
    int64_t priority;
    uint32_t adHocType;
    bool domova;
    bool encrypted;
  };
  const Case cases[] = {
      {"default priority, plain service", 200, 0, false, false},
      {"urgent", 300, 0, false, true},
      {"local ad-hoc type 2", 200, 2, false, true},
      {"local ad-hoc type 5", 100, 5, false, true},
      {"urgent accessory payload", 300, 0, true, false},
  };
  for (const Case& c : cases) {
    HVXSendParameters p;
    p.setPriority(c.priority);
    p.setDomovaPayload(c.domova);
    // Switched on beforehand, so the check below shows that the defaults clear it for the
    // accessory payload and leave it alone otherwise.
    p.setCompressPayload(true);
    hvx::store::entry::applyEncryptionDefaults(p, c.adHocType, kService, false);
    EXPECT_EQ(p.encryptPayload(), c.encrypted) << c.name;
    EXPECT_EQ(p.compressPayload(), !c.domova) << c.name;
  }
  // The same parameters pass through twice and only the service differs. The first call has to
  // leave encryption off, or the second check wouldn't show that the other service ignores the
  // flag and encrypts because of priority 300.
  HVXSendParameters off;
  off.setPriority(300);
  off.setForceEncryptionOff(true);
  hvx::store::entry::applyEncryptionDefaults(off, 0, "com.vexlo.private.ferrix.keychainsync", true);
  EXPECT_FALSE(off.encryptPayload());
  hvx::store::entry::applyEncryptionDefaults(off, 0, kService, true);
  EXPECT_TRUE(off.encryptPayload()) << "forced off only on the keychain-sync service";
}

// Runs the priority correction and the encryption defaults together: without the entitlement 300
// would have dropped to 200, which the second send shows is not encrypted. routed_ keeps growing,
// so that send is at index 1.
TEST_F(ClientSendFixture, AnUrgentMessageOfAnEntitledClientIsEncrypted) {
  entitlements_ = grant({kHVXUrgentPriorityMessagingEntitlement});
  send({{"priority", Value(int64_t{300})}});
  ASSERT_EQ(routed_.size(), 1u);
  EXPECT_TRUE(routed_[0].parameters.encryptPayload());
  send({{"priority", Value(int64_t{200})}});
  ASSERT_EQ(routed_.size(), 2u);
  EXPECT_FALSE(routed_[1].parameters.encryptPayload());
}

// Each send has a single reason to be dropped, because the previous one is put right first. These
// refusals are silent: neither the direct listener nor a broadcast hears of them, unlike the
// budget and inactive-device refusals.
TEST_F(ClientSendFixture, UnregisteredOrUnentitledClientsAndMissingAccountsHearNothing) {
  registered_ = false;
  send({});
  registered_ = true;
  entitlements_ = ValueDictionary{{std::string(kHVXMessagingEntitlement), Value(Value::Array{Value("other")})}};
  send({});
  entitlements_ = grant({});
  send({{"accountUUID", Value("NO-SUCH-ACCOUNT")}});
  EXPECT_TRUE(routed_.empty());
  EXPECT_TRUE(listener_->updates.empty());
  EXPECT_TRUE(broadcastTopics_.empty());
}

// The refusal still counts as one noted message, as the budget is asked before routing. The code 2
// arrives both as the response code and inside the error, marked as the last call so that the
// client stops waiting.
TEST_F(ClientSendFixture, OverTheDailyBudgetTheClientGetsAFinalCodeTwoAndNothingIsRouted) {
  budget_->allowed = false;
  send({});
  EXPECT_TRUE(routed_.empty());
  ASSERT_EQ(listener_->updates.size(), 1u);
  EXPECT_EQ(listener_->updates[0].code, 2);
  EXPECT_TRUE(listener_->updates[0].lastCall);
  ASSERT_TRUE(listener_->updates[0].error);
  EXPECT_EQ(listener_->updates[0].error->code(), 2);
  EXPECT_EQ(budget_->noted, Strings{kService});
}

// The refusal goes out by broadcast on the service's topic even though the requesting client is
// still connected.
TEST_F(ClientSendFixture, ALocalAccountToAnInactiveDeviceIsToldCodeTwentyFourThroughABroadcast) {
  accounts_->main = account(kAccount, 2);
  accounts_->main->serviceValue = catalogue_->service;
  pairing_->setPairedDevices({kPaired}, kPaired);
  // These bytes come back as the update's identifier, in upper-case hex grouped 8-4-4-4-12. They
  // take precedence over the "MESSAGE-1" that the fixture adds to the request.
  const hvx::Data uuid{0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18, 0x19, 0x1A, 0x1B, 0x1C, 0x1D, 0x1E, 0x1F};
  sendTo({"device:SOMEONE-ELSE"}, {{"messageUUID", Value(uuid)}, {"subService", Value("sub.topic")}});
  EXPECT_TRUE(routed_.empty());
  EXPECT_EQ(broadcastTopics_, Strings{kTopic});
  ASSERT_EQ(broadcastListener_->updates.size(), 1u);
  const Update& update = broadcastListener_->updates[0];
  EXPECT_EQ(update.code, 24);
  EXPECT_TRUE(update.lastCall);
  EXPECT_EQ(update.identifier, "10111213-1415-1617-1819-1A1B1C1D1E1F");
  EXPECT_EQ(update.account, kAccount);
  ASSERT_TRUE(update.error);
  EXPECT_EQ(Value(update.error->userInfo()).get<std::string>("Reason"), "Destination device is not active for this account");
  ASSERT_TRUE(update.context);
  // The sub-service named in the request is reported in place of the service; without one the
  // service itself is reported, as the results case below expects.
  EXPECT_EQ(Value(*update.context).get<std::string>(HVXMessageContextServiceIdentifierKey), "sub.topic");

  // The same send to the paired device passes, except while it is being switched.
  swaplet_->switching = true;
  sendTo({"device:" + kPaired});
  EXPECT_TRUE(routed_.empty());
  swaplet_->switching = false;
  sendTo({"device:" + kPaired});
  EXPECT_EQ(routed_.size(), 1u);
}

TEST_F(ClientSendFixture, TheLocalAccountTakesOverOnlyWhenItsLoginIsTheFromID) {
  // Has to come before the accounts are given their service, as it replaces the catalogue's
  // service. The Local account doesn't exist yet, so it is given the service by hand below.
  setService({{std::string(HVXServicePropertyProxyDelivery), Value(true)}});
  accounts_->main->serviceValue = catalogue_->service;
  accounts_->local = account(kLocalAccount, 2);
  accounts_->local->serviceValue = catalogue_->service;
  accounts_->local->loginIDValue = "mailto:Me@Example.com";

  send({{"fromID", Value("mailto:someone@example.com")}});
  ASSERT_EQ(routed_.size(), 1u);
  EXPECT_EQ(routed_[0].parameters.accountUUID(), kAccount);
  EXPECT_EQ(routed_[0].parameters.mainAccountUUID(), kAccount);
  EXPECT_EQ(routed_[0].context->accountDescription(), kAccount) << "snapshot of the account the IDs name";

  send({{"fromID", Value("mailto:me@example.com")}});
  ASSERT_EQ(routed_.size(), 2u);
  EXPECT_EQ(routed_[1].parameters.accountUUID(), kLocalAccount);
  EXPECT_EQ(routed_[1].parameters.mainAccountUUID(), kLocalAccount);
  EXPECT_EQ(routed_[1].context->accountDescription(), kLocalAccount);
  EXPECT_EQ(routed_[1].parameters.originalfromID(), "mailto:me@example.com");
}

// The test plays the router: it calls the callbacks captured by the route to follow one message
// through three states of the client, which are connected, gone but launchable, and not reachable
// at all.
TEST_F(ClientSendFixture, ResultsGoToTheClientOrToALaunchedClientOrTheStoredCopyGoes) {
  send({{"alternateCallbackID", Value("ALT-1")},
        {"interestingRegistrationProperties", Value(Value::Array{Value("prop")})}});
  ASSERT_EQ(routed_.size(), 1u);
  EXPECT_TRUE(routed_[0].hasWillSend);
  willSend_(Strings{"token:0A/mailto:bob@example.com"}, std::nullopt, std::nullopt);
  ASSERT_EQ(listener_->willSends.size(), 1u);

  // Code 11 without the last-call flag is an interim update and code 0 with it is the final one. A
  // connected client receives both, in order.
  completion_(11, std::nullopt, false);
  completion_(0, std::nullopt, true);
  ASSERT_EQ(listener_->updates.size(), 2u);
  EXPECT_EQ(listener_->updates[0].code, 11);
  EXPECT_FALSE(listener_->updates[0].lastCall);
  EXPECT_TRUE(listener_->updates[1].lastCall);
  EXPECT_EQ(Value(*listener_->updates[1].context).get<std::string>(HVXMessageContextServiceIdentifierKey),
            kService);

  // The client is gone: a not-final update is dropped, the final one is broadcast.
  clientConnected_ = false;
  completion_(11, std::nullopt, false);
  completion_(0, std::nullopt, true);
  // Work queued by the broadcast path has to run before the listeners are checked. Two completions
  // went in, so a count of one shows which was dropped.
  engine_.runReady();
  ASSERT_EQ(broadcastListener_->updates.size(), 1u);
  EXPECT_TRUE(broadcastListener_->updates[0].lastCall);
  EXPECT_TRUE(deleted_.empty());

  // Nobody to tell: the stored copy is deleted.
  launchedClient_ = false;
  // With no client to launch, the broadcast block gets a null listener, and deletion by the
  // message's GUID takes the place of delivery. The direct listener still has its two updates from
  // the start.
  completion_(2, HVXError("com.vexlo.hvx.send", 2), true);
  engine_.runReady();
  EXPECT_EQ(deleted_, Strings{"MESSAGE-1"});
  EXPECT_EQ(listener_->updates.size(), 2u);
}

// The account's send side marks the service as failing silently, so code 24 leads straight to
// deletion, with no engine run in between. No will-send callback is handed to the route either.
TEST_F(ClientSendFixture, CodeTwentyFourOnASilentlyFailingServiceDeletesWithoutAWord) {
  sendSide_->silentlyFail = true;
  send({});
  ASSERT_EQ(routed_.size(), 1u);
  EXPECT_FALSE(routed_[0].hasWillSend);
  completion_(24, HVXError("com.vexlo.hvx.send", 24), true);
  EXPECT_EQ(deleted_, Strings{"MESSAGE-1"});
  EXPECT_TRUE(listener_->updates.empty());
  EXPECT_TRUE(broadcastTopics_.empty());
}

}  // namespace
}  // namespace entry_test
