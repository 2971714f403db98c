// The outgoing router: what reaches the store (sender, destinations, command, local marking,
// local destination, message type, admission), the refusals and their codes, and the code 11 of
// a force-immediate message whose local queue is full, which arrives only after the row is
// committed.
#include <gtest/gtest.h>

#include <functional>

#include "RouterFixture.h"
#include "platform/foundation/HVXDeviceProperties.h"
#include "platform/foundation/HVXServiceDefaultsKeys.h"

namespace router_test {
namespace {

class OutgoingRouterTest : public RouterFixture {};


// ---- what is stored ----

struct StoredCase {
  const char* name;
  uint32_t adHocType;
  int64_t priority;
  std::function<void(HVXSendParameters&, HVXDAccountSendMessageContext&)> prepare;
  std::optional<std::string> device;  // the stored row's local destination
  std::function<void(const HVXSendParameters&)> check;
};

TEST_F(OutgoingRouterTest, StoresTheRequestInItsFinalForm) {
  const std::string sentinel = std::string(kHVXServiceDefaultsSentinelSelfAlias);
  const std::string upperSentinel = "MAILTO:__HVX_SENTINEL_SELF_ALIAS__";
  const std::vector<StoredCase> cases = {
      {"fromID equal to the caller ID's URI is replaced by the caller ID", 0, 300,
       [](HVXSendParameters& p, HVXDAccountSendMessageContext&) { p.setFromID(kMe); }, std::nullopt,
       [](const HVXSendParameters& p) { EXPECT_EQ(p.fromID(), "me@example.com"); }},
      {"without fromID the caller ID is chosen", 0, 300, [](HVXSendParameters&, HVXDAccountSendMessageContext&) {},
       std::nullopt, [](const HVXSendParameters& p) { EXPECT_EQ(p.fromID(), "me@example.com"); }},
      {"disableAliasValidation keeps a foreign fromID", 0, 300,
       [](HVXSendParameters& p, HVXDAccountSendMessageContext&) {
         p.setFromID(std::string("mailto:other@example.com"));
         p.setDisableAliasValidation(true);
       },
       std::nullopt, [](const HVXSendParameters& p) { EXPECT_EQ(p.fromID(), "mailto:other@example.com"); }},
      {"the self alias becomes the account's handle", 0, 300,
       [&](HVXSendParameters& p, HVXDAccountSendMessageContext&) {
         p.setDestinations(Strings{upperSentinel, "tel:+15550001"});
       },
       std::nullopt,
       [](const HVXSendParameters& p) {
         EXPECT_EQ(p.destinations(), (Strings{kMe, "tel:+15550001"}));
       }},
      {"a domova payload is command 250 whatever was given", 0, 300,
       [](HVXSendParameters& p, HVXDAccountSendMessageContext&) {
         p.setDomovaPayload(true);
         p.setCommand(int64_t{100});
       },
       std::nullopt, [](const HVXSendParameters& p) { EXPECT_EQ(p.command(), 250); }},
      {"data without a command is 242", 0, 300, [](HVXSendParameters&, HVXDAccountSendMessageContext&) {},
       std::nullopt, [](const HVXSendParameters& p) { EXPECT_EQ(p.command(), 242); }},
      {"a protobuf is 243", 0, 300,
       [](HVXSendParameters& p, HVXDAccountSendMessageContext&) {
         removeData(p);
         p.setProtobuf(hvx::ValueDictionary{{"type", hvx::Value(int64_t{3})}});
       },
       std::nullopt, [](const HVXSendParameters& p) { EXPECT_EQ(p.command(), 243); }},
      {"a dictionary is 227", 0, 300,
       [](HVXSendParameters& p, HVXDAccountSendMessageContext&) {
         removeData(p);
         p.setMessage(hvx::ValueDictionary{{"k", hvx::Value(std::string("v"))}});
       },
       std::nullopt, [](const HVXSendParameters& p) { EXPECT_EQ(p.command(), 227); }},
      {"a given command stays", 0, 300,
       [](HVXSendParameters& p, HVXDAccountSendMessageContext&) { p.setCommand(int64_t{100}); }, std::nullopt,
       [](const HVXSendParameters& p) { EXPECT_EQ(p.command(), 100); }},
      {"type 5 at priority 100 is a local delivery", 5, 100,
       [](HVXSendParameters& p, HVXDAccountSendMessageContext&) {
         p.setDestinations(Strings{std::string(HVXDefaultPairedDevice)});
       },
       kPaired,
       [](const HVXSendParameters& p) {
         EXPECT_TRUE(p.localDelivery());
         EXPECT_EQ(p.messageType(), 4);
       }},
      {"type 5 at priority 200 is not", 5, 200,
       [](HVXSendParameters& p, HVXDAccountSendMessageContext&) {
         p.setDestinations(Strings{std::string(HVXDefaultPairedDevice)});
       },
       kPaired, [](const HVXSendParameters& p) { EXPECT_FALSE(p.localDelivery()); }},
      {"type 5 at priority 200, non-waking, is", 5, 200,
       [](HVXSendParameters& p, HVXDAccountSendMessageContext&) {
         p.setDestinations(Strings{std::string(HVXDefaultPairedDevice)});
         p.setNonWaking(true);
       },
       kPaired, [](const HVXSendParameters& p) { EXPECT_TRUE(p.localDelivery()); }},
      {"the placeholder URI of a token destination is the paired device", 5, 300,
       [](HVXSendParameters& p, HVXDAccountSendMessageContext&) {
         p.setDestinations(Strings{"token:0a0b/mailto:__localURI__"});
       },
       kPaired, [](const HVXSendParameters& p) { EXPECT_EQ(p.localDestinationDeviceUUID(), kPaired); }},
      {"a device destination names the local device", 5, 300,
       [](HVXSendParameters& p, HVXDAccountSendMessageContext&) { p.setDestinations(Strings{"device:" + kPaired}); },
       kPaired, [](const HVXSendParameters& p) { EXPECT_EQ(p.localDestinationDeviceUUID(), kPaired); }},
      {"type 2 with proxy delivery: type 2 to the paired device", 2, 300,
       [](HVXSendParameters& p, HVXDAccountSendMessageContext& c) {
         c.setServiceAllowProxyDelivery(true);
         p.setLocalDestinationDeviceUUID(std::string("SOMEONE-ELSE"));
       },
       kPaired,
       [](const HVXSendParameters& p) {
         EXPECT_EQ(p.messageType(), 2);
         EXPECT_EQ(p.localDestinationDeviceUUID(), kPaired);
       }},
      {"type 2 with cloud delivery on both sides: type 6", 2, 300,
       [](HVXSendParameters& p, HVXDAccountSendMessageContext& c) {
         c.setServiceAllowProxyDelivery(true);
         c.setShouldAllowCloudDelivery(true);
         p.setAllowCloudDelivery(true);
       },
       kPaired, [](const HVXSendParameters& p) { EXPECT_EQ(p.messageType(), 6); }},
      {"type 2 with cloud delivery on one side only: type 4", 2, 300,
       [](HVXSendParameters& p, HVXDAccountSendMessageContext& c) {
         c.setShouldAllowCloudDelivery(true);
         p.setDestinations(Strings{std::string(HVXDefaultPairedDevice)});
       },
       kPaired, [](const HVXSendParameters& p) { EXPECT_EQ(p.messageType(), 4); }},
      {"type 1 with local delivery: type 5", 1, 300,
       [](HVXSendParameters&, HVXDAccountSendMessageContext& c) { c.setServiceAllowLocalDelivery(true); },
       std::nullopt, [](const HVXSendParameters& p) { EXPECT_EQ(p.messageType(), 5); }},
      {"type 1 without local delivery: type 1", 1, 300, [](HVXSendParameters&, HVXDAccountSendMessageContext&) {},
       std::nullopt, [](const HVXSendParameters& p) { EXPECT_EQ(p.messageType(), 1); }},
      {"local set-up in progress bypasses the usage budget", 5, 300,
       [this](HVXSendParameters& p, HVXDAccountSendMessageContext&) {
         tunnel_->setupInProgress = true;
         p.setDestinations(Strings{std::string(HVXDefaultPairedDevice)});
       },
       kPaired, [](const HVXSendParameters& p) { EXPECT_TRUE(p.bypassCadenz()); }},
  };
  for (const StoredCase& c : cases) {
    SCOPED_TRACE(c.name);
    calls_.clear();
    tunnel_->setupInProgress = false;
    Params p = parameters(c.priority);
    Context context = RouterFixture::context(c.adHocType);
    c.prepare(*p, *context);
    route(p, context);
    const std::vector<HVXSendParameters> rows = stored(c.device, c.priority);
    ASSERT_EQ(rows.size(), 1u) << ::testing::PrintToString(codes()) << " " << this->rows(kHVXDataProtectionClassD);
    c.check(rows.front());
    for (const Call& call : calls_) EXPECT_TRUE(call.code == 11 || call.code == 0) << call.code;
    ASSERT_TRUE(hvx::test::execOnFile(databasePath(kHVXDataProtectionClassD), "DELETE FROM outgoing_message"));
  }
}

// ---- refusals ----

struct RefusalCase {
  const char* name;
  std::function<void(HVXSendParameters&, HVXDAccountSendMessageContext&)> prepare;
  int64_t code;
  bool withError;
};

TEST_F(OutgoingRouterTest, ARefusalAnswersOnceAndStoresNothing) {
  const std::vector<RefusalCase> cases = {
      {"registration not active", [](HVXSendParameters&, HVXDAccountSendMessageContext& c) {
         c.setIsRegistrationActive(false);
       }, 9, false},
      {"class A keys of the paired device missing, before the sender check",
       [this](HVXSendParameters& p, HVXDAccountSendMessageContext& c) {
         c.setShouldProtectTrafficUsingClassA(true);
         helpers_->keysAvailable = false;
         p.setFromID(std::string("mailto:other@example.com"));
       },
       27, true},
      {"a fromID that is not the account's", [](HVXSendParameters& p, HVXDAccountSendMessageContext&) {
         p.setFromID(std::string("mailto:other@example.com"));
       }, 7, true},
      {"no destinations", [](HVXSendParameters& p, HVXDAccountSendMessageContext&) {
         p.setDestinations(Strings{});
       }, 1, true},
      {"no account ID", [](HVXSendParameters& p, HVXDAccountSendMessageContext&) {
         p.setAccountUUID(std::nullopt);
       }, 1, true},
      {"no store for the class", [](HVXSendParameters&, HVXDAccountSendMessageContext& c) {
         c.setDataProtectionClass(7);
       }, 18, true},
      {"class A sealing fails", [this](HVXSendParameters& p, HVXDAccountSendMessageContext& c) {
         c.setShouldProtectTrafficUsingClassA(true);
         c.setServiceAdHocType(2);
         p.setDestinations(Strings{std::string(HVXDefaultPairedDevice)});
         helpers_->failSeal = true;
       }, 26, true},
  };
  for (const RefusalCase& c : cases) {
    SCOPED_TRACE(c.name);
    calls_.clear();
    helpers_->keysAvailable = true;
    helpers_->failSeal = false;
    Params p = parameters();
    Context context = RouterFixture::context();
    c.prepare(*p, *context);
    route(p, context);
    ASSERT_EQ(calls_.size(), 1u);
    EXPECT_EQ(calls_[0].code, c.code);
    EXPECT_TRUE(calls_[0].lastCall);
    EXPECT_EQ(calls_[0].errorCode.has_value(), c.withError);
    if (c.withError) {
      EXPECT_EQ(calls_[0].errorCode, c.code);
    }
    EXPECT_EQ(rows(kHVXDataProtectionClassD), 0);
    EXPECT_TRUE(sendSide_->threadSends.empty());
  }
}

// ---- admission ----

TEST_F(OutgoingRouterTest, TheAdmissionFlagsFollowTheLocalQueueAndTheDestinationDevice) {
  struct Case {
    const char* name;
    bool space;
    bool forceImmediate;
    std::string device;
    int64_t sentRows;
  };
  const std::vector<Case> cases = {
      {"urgent local message with room is sent now", true, false, kPaired, 1},
      {"urgent local message without room waits", false, false, kPaired, 0},
      {"force-immediate local message without room is sent now", false, true, kPaired, 1},
      {"a message for another device waits, whatever its flags", true, true, "OTHER-DEVICE", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tunnel_->space = c.space;
    Params p = parameters(300);
    p->setLocalDestinationDeviceUUID(c.device);
    p->setBypassStorage(false);
    if (c.forceImmediate) p->setRequireBluetooth(true);
    route(p, context(5));
    EXPECT_EQ(rows(kHVXDataProtectionClassD), 1);
    EXPECT_EQ(rows(kHVXDataProtectionClassD, "is_sent = 1"), c.sentRows);
    ASSERT_TRUE(hvx::test::execOnFile(databasePath(kHVXDataProtectionClassD), "DELETE FROM outgoing_message"));
  }
}

TEST_F(OutgoingRouterTest, AForcingTrafficClassSendsAtOnce) {
  catalogue_->setTrafficClasses({"com.vexlo.hvx.trafficclass.mikro.configure"});
  accounts_->account->serviceValue = catalogue_->service;
  Params p = parameters(200);
  route(p, context(0));
  EXPECT_EQ(rows(kHVXDataProtectionClassD, "is_sent = 1"), 1);
  EXPECT_EQ(sendSide_->threadSends.size(), 1u);
}

TEST_F(OutgoingRouterTest, AFullLocalQueueIsReportedOnlyOnceTheRowIsCommitted) {
  tunnel_->space = false;
  Params p = parameters(200);
  p->setBypassCadenz(true);
  p->setDestinations(Strings{std::string(HVXDefaultPairedDevice)});
  std::vector<int64_t> rowsAtEleven;
  const platform::Queue queue = ::HVXDaemonPriorityQueueController::sharedInstance()->queueForPriority(200);
  queue.async([&, p] {
    hvx::store::OutgoingRouter::_sendMessageWithSendParametersThreadContextOnObjectWillSendBlockCompletionBlock(
        p, context(2), nullptr, nullptr, [&](int64_t code, const std::optional<HVXError>&, bool last) {
          calls_.push_back({code, std::nullopt, last});
          if (code == 11) rowsAtEleven.push_back(hvx::test::countOnFile(databasePath(kHVXDataProtectionClassD),
                                                             "SELECT COUNT(*) FROM outgoing_message"));
        });
    // Nothing is told before the store has answered.
    EXPECT_TRUE(calls_.empty());
  });
  for (int round = 0; round < 5; ++round) {
    engine_.runReady();
  }
  ASSERT_FALSE(calls_.empty());
  EXPECT_EQ(calls_.front().code, 11);
  EXPECT_FALSE(calls_.front().lastCall);
  ASSERT_FALSE(rowsAtEleven.empty());
  for (int64_t count : rowsAtEleven) EXPECT_EQ(count, 1);
}

// ---- class A over C ----

TEST_F(OutgoingRouterTest, AClassAServiceSealsThePayloadForThePairedDevice) {
  struct Case {
    const char* name;
    std::function<void(HVXSendParameters&)> prepare;
    std::function<void(const HVXSendParameters&)> check;
  };
  const std::vector<Case> cases = {
      {"data", [](HVXSendParameters&) {},
       [](const HVXSendParameters& p) { EXPECT_EQ(p.data(), (hvx::Data{0xA0, 1, 2, 3})); }},
      {"protobuf",
       [](HVXSendParameters& p) {
         removeData(p);
         p.setProtobuf(HVXProtobuf(hvx::Data{7, 7}, 4, false).dictionaryRepresentation());
       },
       [](const HVXSendParameters& p) {
         ASSERT_TRUE(p.protobuf());
         EXPECT_EQ(HVXProtobuf::initWithDictionary(*p.protobuf()).data(), (hvx::Data{0xA0, 7, 7}));
       }},
      {"dictionary",
       [](HVXSendParameters& p) {
         removeData(p);
         p.setMessage(hvx::ValueDictionary{{"k", hvx::Value(std::string("v"))}});
       },
       [](const HVXSendParameters& p) {
         EXPECT_FALSE(p.message());
         ASSERT_TRUE(p.data());
         EXPECT_EQ(p.data()->front(), 0xA0);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Params p = parameters(300);
    p->setDestinations(Strings{std::string(HVXDefaultPairedDevice)});
    c.prepare(*p);
    Context context = RouterFixture::context(2);
    context->setShouldProtectTrafficUsingClassA(true);
    route(p, context);
    const std::vector<HVXSendParameters> rows = stored(kPaired);
    ASSERT_EQ(rows.size(), 1u);
    c.check(rows.front());
    EXPECT_EQ(helpers_->sealedFor.back(), kPaired);
    ASSERT_TRUE(hvx::test::execOnFile(databasePath(kHVXDataProtectionClassD), "DELETE FROM outgoing_message"));
  }
}

TEST_F(OutgoingRouterTest, ABulkableMessageIsStoredUnderAGUIDOfTheStoresChoosing) {
  Params bulkable = parameters(200);
  route(bulkable, context(0));
  Params urgent = parameters(300);
  urgent->setIdentifier(std::string("message-2"));
  route(urgent, context(0));
  EXPECT_EQ(rows(kHVXDataProtectionClassD, "guid = 'message-1'"), 0);
  EXPECT_EQ(rows(kHVXDataProtectionClassD, "guid = 'message-2'"), 1);
  EXPECT_EQ(rows(kHVXDataProtectionClassD), 2);
}

}  // namespace
}  // namespace router_test
