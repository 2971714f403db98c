// The destination split's rules over the account and service values they read, then both forms
// against a fake account and a send-message context.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "HVXAgent/accounts/api/HVXDAccountSendMessageContext.h"
#include "HVXAgent/core/HVXDService.h"
#include "HVXAgent/delivery/destinations/DestinationSplit.h"
#include "HVXAgent/delivery/destinations/LocalDeliveryPreference.h"
#include "HVXAgent/delivery/destinations/SelfTokenFilter.h"
#include "platform/foundation/HVXServiceProperties.h"
#include "platform/instances/Instances.h"
#include "platform/prefs/QLPreferences.h"
#include "platform/prefs/SharedPreferenceStore.h"
#include "platform/runtime/TestEngine.h"
#include "tests/HVXAgent/accounts/fakes/FakeAccount.h"
#include "tests/HVXAgent/accounts/fakes/StubAccountController.h"
#include "tests/HVXAgent/delivery/destinations/DestinationRecords.h"
#include "tests/support/TemporaryDirectory.h"

namespace destination_test {
namespace {

using Strings = std::vector<std::string>;
using LocalMap = HVXDAccount::LocalDestinationMap;

const std::string kServiceID = "com.vexlo.private.splittest";
// Stands for the user's default paired device where a device URI would be. Once that device has a
// record, the cases below expect it under the device's token destination; without one, it stays
// its own key in the local map.
const std::string kConstant(HVXDefaultPairedDevice);

// Matches by its unique ID but has an empty push token, so no token destination can be built from
// it. The case that sends to "device:NoToken-UID" expects it in neither output.
ValueDictionary noTokenRecord() { return deviceRecord({hvx::Data{}, "NoToken-UID", std::nullopt, "BT-N"}); }

// What a case's account and service have.
enum Knob : unsigned {
  kNoRecord = 1,    // no default paired device record
  kVexloList = 2,   // the service's account-based account knows the vexlo-only device
  kLocal = 4,       // local delivery by the paired-device link only
  kNearlo = 8,      // proximity delivery (local delivery too)
  kDisabled = 16,   // the disabling preference
  // Sets facts.classForm, under which a session is ignored: {other} with kLocal and "S1" is local
  // without this bit and remote with it.
  kClassForm = 32,
};

hvx::delivery::DestinationSplitFacts factsFor(unsigned knobs, const std::optional<std::string>& session) {
  hvx::delivery::DestinationSplitFacts facts;
  facts.dependentRegistrations = Value::Array{Value(pairedRecord()), Value(otherRecord()), Value(noTokenRecord())};
  // Without a default record the paired device still stands in dependentRegistrations above; the
  // constant is decided by this field, not by a search of that list.
  if (!(knobs & kNoRecord)) facts.defaultPairedRecord = pairedRecord();
  if (knobs & kVexloList) facts.vexloIDPrimaryDependentRegistrations = Value::Array{Value(vexloOnlyRecord())};
  facts.serviceIdentifier = kServiceID;
  facts.accountDescription = "<test account>";
  facts.allowLocalDelivery = (knobs & (kLocal | kNearlo)) != 0;
  facts.allowNearloDelivery = (knobs & kNearlo) != 0;
  facts.localDeliveryDisabled = (knobs & kDisabled) != 0;
  facts.sessionID = session;
  facts.classForm = (knobs & kClassForm) != 0;
  return facts;
}

// One row of the table. A destination that should be dropped is named in neither local nor remote;
// remote is a vector, so its order is checked too. session comes last with a default, so that rows
// without one can leave it out.
struct SplitCase {
  const char* name;
  Strings destinations;
  unsigned knobs;
  LocalMap local;
  Strings remote;
  std::optional<std::string> session = std::nullopt;
};

TEST(DestinationSplit, DecidesLocalRemoteOrDropped) {
  const std::string paired = tokenDestination(kPairedToken);
  const std::string other = tokenDestination(kOtherToken);
  const std::string vexlo = tokenDestination(kVexloToken);
  // The URI part has to match whatever its letter case, and the key in the local map must keep the
  // spelling it came with.
  const std::string placeholder = "token:ABCD/mailto:__LOCALURI__";
  // The paired device is expected under the placeholder ID in both fields, unlike the other
  // devices, whose entries carry values from their records such as "BT-O" and "Other-UID".
  const ValueDictionary placeholderEntry = entry(kPlaceholderID, kPlaceholderID);

  // Rows give the name, input, knobs, expected local map, expected remote list and, where set, the
  // session. To trace one device: other with kLocal goes remote, as proximity delivery is off;
  // with kNearlo it goes local as "BT-O" and "Other-UID"; with kLocal and session "S1" it goes
  // local and "S1" joins the entry.
  const std::vector<SplitCase> cases = {
      {"the constant without a record is the placeholder entry, whatever the service",
       {kConstant}, kNoRecord | kDisabled, {{kConstant, placeholderEntry}}, {}},
      {"the constant with a record on a service without local delivery is dropped",
       {kConstant}, 0, {}, {}},
      {"the constant with a record goes local as the paired device",
       {kConstant}, kLocal, {{paired, placeholderEntry}}, {}},
      {"the constant with a record is dropped while local delivery is disabled",
       {kConstant}, kLocal | kDisabled, {}, {}},
      {"the default paired device's unique ID in other letter case",
       {"device:paired-uid"}, kLocal, {{paired, placeholderEntry}}, {}},
      {"the default paired device's identifier override",
       {"DEVICE:PAIRED-OVERRIDE"}, kLocal, {{paired, placeholderEntry}}, {}},
      {"a device ID that matches no device goes remote unchanged",
       {"device:nobody"}, kNearlo, {}, {"device:nobody"}},
      {"another device of the account goes local with proximity delivery",
       {"device:other-uid"}, kNearlo, {{other, entry("BT-O", "Other-UID")}}, {}},
      {"another device of the account goes remote without it",
       {"device:Other-UID"}, kLocal, {}, {other}},
      {"a device record without a push token is dropped, never sent as \"device:\"",
       {"device:NoToken-UID"}, kNearlo, {}, {}},
      {"the placeholder URI in upper case goes local",
       {placeholder}, kLocal, {{placeholder, placeholderEntry}}, {}},
      {"the placeholder URI is dropped on a service without local delivery",
       {placeholder}, 0, {}, {}},
      {"the placeholder URI is dropped while local delivery is disabled",
       {placeholder}, kLocal | kDisabled, {}, {}},
      {"a device only the account-based account knows goes local with proximity delivery",
       {vexlo}, kVexloList | kNearlo, {{vexlo, entry("BT-V", "Vexlo-UID")}}, {}},
      {"a device only the account-based account knows goes remote without it",
       {vexlo}, kVexloList | kLocal, {}, {vexlo}},
      {"without an account-based account that device is remote",
       {vexlo}, kNearlo, {}, {vexlo}},
      {"disabled: other devices go remote, the user's own paired device is dropped",
       {other, kConstant, "mailto:bob@example.com"}, kNearlo | kDisabled, {},
       {other, "mailto:bob@example.com"}},
      {"malformed token destinations are dropped",
       {"token:XYZ/mailto:a@example.com", "token:ABCD/", "token:/mailto:a@example.com", "token:ABC/mailto:a@x.com"},
       kNearlo, {}, {}},
      {"plain URIs and unknown devices' tokens go remote in input order",
       {"tel:+15550100", "token:0102/mailto:bob@example.com", "mailto:a@example.com"}, kNearlo, {},
       {"tel:+15550100", "token:0102/mailto:bob@example.com", "mailto:a@example.com"}},
      {"a session makes another device local and goes into its entry",
       {other}, kLocal, {{other, entry("BT-O", "Other-UID", "S1")}}, {}, "S1"},
      {"the class form has no session",
       {other}, kLocal | kClassForm, {}, {other}, "S1"},
      {"two destinations of the same device leave one entry",
       {kConstant, "device:Paired-UID"}, kLocal, {{paired, placeholderEntry}}, {}},
  };
  for (const SplitCase& c : cases) {
    SCOPED_TRACE(c.name);
    hvx::delivery::DestinationSplitResult result = hvx::delivery::splitDestinations(c.destinations, factsFor(c.knobs, c.session));
    EXPECT_EQ(result.local, c.local);
    EXPECT_EQ(result.remote, c.remote);
  }
}

struct SelfTokenCase {
  const char* name;
  std::string destination;
  std::optional<std::string> ksHandle;
  Strings uris;
  std::optional<std::string> expected;
};

TEST(SelfTokenFilter, ResolvesOrDrops) {
  // A URI in the destination has to belong to a device with that token, and no other source
  // replaces it. Without one the handle wins over the URI list: "self-token:aa01" with "handle:me"
  // and {kMe} gives handle:me, while "self-token:AA01/" without a handle gives the first of its
  // two URIs. Token hex is read in either letter case.
  const std::vector<SelfTokenCase> cases = {
      {"other destinations pass unchanged", "mailto:bob@example.com", std::nullopt, {}, "mailto:bob@example.com"},
      {"no URI: the directory handle", "self-token:aa01", "handle:me", {kMe}, tokenDestination(kPairedToken, "handle:me")},
      {"a trailing slash is no URI: the first primary URI", "self-token:AA01/", std::nullopt,
       {kMe, "tel:+15550100"}, tokenDestination(kPairedToken)},
      {"no URI, no handle, no URIs: dropped", "self-token:AA01", std::nullopt, {}, std::nullopt},
      {"a URI of a dependent device with that token", "self-token:BB02/" + kMe, "handle:me", {},
       tokenDestination(kOtherToken)},
      {"a URI no device has with that token is dropped, not replaced", "self-token:BB02/mailto:x@example.com",
       "handle:me", {kMe}, std::nullopt},
      {"a token that is not hex bytes is dropped", "self-token:ZZ/", "handle:me", {}, std::nullopt},
      {"an odd-length token is dropped", "self-token:AA0", "handle:me", {}, std::nullopt},
      {"an empty token is dropped", "self-token:/" + kMe, "handle:me", {}, std::nullopt},
  };
  for (const SelfTokenCase& c : cases) {
    SCOPED_TRACE(c.name);
    // otherRecord() is the sole device known here. "BB02" with kMe resolves through it, while the
    // "AA01" rows that resolve do so with no record of that token, since they name no URI to
    // check.
    hvx::delivery::SelfTokenFacts facts{Value::Array{Value(otherRecord())}, c.ksHandle, c.uris};
    EXPECT_EQ(hvx::delivery::resolveSelfTokenDestination(c.destination, facts), c.expected);
  }
}

// The account-based account of the service, as the registry finds it.
class VexloRegistry final : public hvx::testing::StubAccountController {
 public:
  // Compares the service by pointer, so a test must give vexloAccount the very service object the
  // asking account holds; an equal service built a second time finds nothing. Types other than 1
  // find nothing either.
  std::shared_ptr<HVXDAccount> accountOnServiceWithType(const std::shared_ptr<HVXDService>& service,
                                                        int64_t type) const override {
    return vexloAccount && type == 1 && vexloAccount->service() == service ? vexloAccount : nullptr;
  }
  std::shared_ptr<HVXDAccount> vexloAccount;
};

class SplitFormsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(root_.ready());
    // Drops a preference value read by an earlier test; each form keeps its first read, so it
    // would otherwise decide the splits here too.
    hvx::delivery::resetLocalDeliveryPreferenceForTesting();
    hvx::Instances::installForTesting<::HVXDAccountController>(registry_);
    account_->uniqueIDValue = "A1";
    account_->serviceValue = service({{std::string(HVXServicePropertyAllowFluxarDelivery), Value(true)}});
    account_->dependentRegistrationsValue = Value::Array{Value(pairedRecord()), Value(otherRecord())};
    account_->defaultPairedDependentRegistrationValue = pairedRecord();
    account_->ksHandleValue = "handle:me";
  }
  void TearDown() override {
    hvx::delivery::resetLocalDeliveryPreferenceForTesting();
    hvx::Instances::resetForTesting();
  }

  static std::shared_ptr<HVXDService> service(ValueDictionary properties) {
    properties.set(std::string(HVXServicePropertyIdentifier), Value(kServiceID));
    properties.set(std::string(HVXServicePropertyPushTopic), Value("com.vexlo.private.splittest.topic"));
    return hvx::core::HVXDService::initWithServiceDictionary(properties);
  }

  // Writes the preference without resetting what a form has already read, which is what the
  // read-once test depends on. ASSERT_TRUE returns from this helper alone, not from the calling
  // test.
  void disableLocalDelivery(bool disabled) {
    ASSERT_TRUE(QLSetDomainBoolForKey(platform::kDaemonPreferencesDomain, hvx::delivery::kDisableLocalDeliveryKey,
                                      disabled));
  }

  platform::TestEngine engine_;
  hvx::test::TemporaryRoot root_;
  std::shared_ptr<VexloRegistry> registry_ = std::make_shared<VexloRegistry>();
  std::shared_ptr<hvx::testing::FakeAccount> account_ = std::make_shared<hvx::testing::FakeAccount>();
};

TEST_F(SplitFormsTest, InstanceFormReadsTheAccountTheRegistryAndTheSession) {
  auto vexloID = std::make_shared<hvx::testing::FakeAccount>();
  vexloID->serviceValue = account_->serviceValue;
  vexloID->dependentRegistrationsValue = Value::Array{Value(vexloOnlyRecord())};
  registry_->vexloAccount = vexloID;
  const std::string vexlo = tokenDestination(kVexloToken);
  const std::string other = tokenDestination(kOtherToken);

  LocalMap local;
  Strings remote;
  account_->_splitDestinationsIntoLocalDestinationsRemoteDestinationsExtraInformation(
      {kConstant, vexlo, other, "mailto:bob@example.com"}, &local, &remote,
      ValueDictionary{{"session-id", Value("S9")}});
  // The session joins each entry, the paired device's too. The constant is gone as a key: the
  // default record turns it into the token destination.
  EXPECT_EQ(local, (LocalMap{{tokenDestination(kPairedToken), entry(kPlaceholderID, kPlaceholderID, "S9")},
                             {vexlo, entry("BT-V", "Vexlo-UID", "S9")},
                             {other, entry("BT-O", "Other-UID", "S9")}}));
  EXPECT_EQ(remote, Strings{"mailto:bob@example.com"});

  // Only one output asked for.
  Strings remoteOnly;
  // A null local map is accepted. This call has no extra information and so no session; other,
  // local above with "S9", is expected in the remote list.
  account_->_splitDestinationsIntoLocalDestinationsRemoteDestinationsExtraInformation({other}, nullptr, &remoteOnly,
                                                                                      std::nullopt);
  EXPECT_EQ(remoteOnly, Strings{other});
}

// The registry has no vexloAccount here and account_ is not passed, so the vexlo-only device can
// be known just from the lists set on the context.
TEST_F(SplitFormsTest, ClassFormReadsOnlyTheContext) {
  auto context = std::make_shared<HVXDAccountSendMessageContext>();
  context->setServiceIdentifier(kServiceID);
  context->setServiceAllowLocalDelivery(true);
  context->setServiceAllowNearloDelivery(true);
  context->setDependentRegistrations(Value::Array{Value(otherRecord())});
  context->setVexloIDPrimaryDependentRegistrations(Value::Array{Value(vexloOnlyRecord())});
  const std::string vexlo = tokenDestination(kVexloToken);
  const std::string other = tokenDestination(kOtherToken);

  LocalMap local;
  Strings remote;
  HVXDAccount::_splitDestinationsIntoLocalDestinationsRemoteDestinationsThreadContext(
      {kConstant, vexlo, other, "device:nobody"}, &local, &remote, context);
  // The context carries no default paired record, so the constant stays its own key, unlike in the
  // instance form's test, and gets the placeholder entry.
  EXPECT_EQ(local, (LocalMap{{kConstant, entry(kPlaceholderID, kPlaceholderID)},
                             {vexlo, entry("BT-V", "Vexlo-UID")},
                             {other, entry("BT-O", "Other-UID")}}));
  EXPECT_EQ(remote, Strings{"device:nobody"});

  // No context: no devices and no local delivery.
  HVXDAccount::_splitDestinationsIntoLocalDestinationsRemoteDestinationsThreadContext({other, kConstant}, &local,
                                                                                     &remote, nullptr);
  EXPECT_EQ(local, (LocalMap{{kConstant, entry(kPlaceholderID, kPlaceholderID)}}));
  EXPECT_EQ(remote, Strings{other});
}

// Each form keeps its own copy of the preference, taken at its first split. The instance form
// reads true first; the class form first splits after the change and reads false, and keeps that
// when the preference goes back to true.
TEST_F(SplitFormsTest, EachFormReadsTheDisablingPreferenceOnce) {
  account_->serviceValue = service({{std::string(HVXServicePropertyAllowLocalDelivery), Value(true)}});
  auto context = std::make_shared<HVXDAccountSendMessageContext>();
  // Proximity delivery is allowed as well, so the class form puts other in the local map unless
  // the preference disables it; its answer then shows which value was read.
  context->setServiceAllowLocalDelivery(true);
  context->setServiceAllowNearloDelivery(true);
  context->setDependentRegistrations(Value::Array{Value(otherRecord())});
  const std::string other = tokenDestination(kOtherToken);
  auto split = [&](bool classForm) {
    LocalMap local;
    Strings remote;
    if (classForm) {
      HVXDAccount::_splitDestinationsIntoLocalDestinationsRemoteDestinationsThreadContext({other}, &local, &remote,
                                                                                         context);
    } else {
      account_->_splitDestinationsIntoLocalDestinationsRemoteDestinationsExtraInformation({other}, &local, &remote,
                                                                                          std::nullopt);
    }
    return local.size() == 1;
  };

  disableLocalDelivery(true);
  EXPECT_FALSE(split(false));
  disableLocalDelivery(false);
  EXPECT_FALSE(split(false)) << "the instance form keeps its first read";
  EXPECT_TRUE(split(true)) << "the class form reads for itself, the first time it splits";
  disableLocalDelivery(true);
  EXPECT_TRUE(split(true));
}

TEST_F(SplitFormsTest, SelfTokenFilterOfBothForms) {
  const Strings destinations = {"self-token:BB02/" + kMe, "self-token:AA01", "self-token:AA01/mailto:x@example.com",
                                "mailto:bob@example.com"};
  // The account supplies both sources: its dependent records confirm BB02 with kMe, and its handle
  // fills in the URI for AA01.
  EXPECT_EQ(hvx::delivery::selfTokenFilteredDestinations(*account_, destinations),
            (Strings{tokenDestination(kOtherToken), tokenDestination(kPairedToken, "handle:me"),
                     "mailto:bob@example.com"}));

  auto context = std::make_shared<HVXDAccountSendMessageContext>();
  // The context has URIs but no dependent records and no handle: BB02 with kMe cannot be confirmed
  // and is dropped, while AA01 takes the first URI.
  context->setPrimaryRegistrationURIs(Strings{kMe});
  EXPECT_EQ(hvx::delivery::selfTokenFilteredDestinations(context, destinations),
            (Strings{tokenDestination(kPairedToken), "mailto:bob@example.com"}));
  EXPECT_EQ(hvx::delivery::selfTokenFilteredDestination(nullptr, "self-token:AA01"), std::nullopt);
}

}  // namespace
}  // namespace destination_test
