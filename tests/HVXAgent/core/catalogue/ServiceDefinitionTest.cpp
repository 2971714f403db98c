/*
 * Tests how one service definition turns a property dictionary into typed answers, without going
 * through the registry. Tests build a dictionary, pass it to make() or withProperty() and compare
 * the getters with expected values, mostly from a table. The common thread is strict typing: a
 * value of the wrong kind reads as if the key were absent, and the getter then gives its default,
 * such as nullopt, 0, false or a value taken from another property. The fixture's recorded log
 * shows why a definition was refused.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "HVXAgent/core/HVXDService.h"
#include "tests/HVXAgent/core/catalogue/CatalogueFixture.h"

namespace catalogue_test {
namespace {

using Flag = bool (HVXDService::*)() const;

// Ties a getter to the property key it reads; the getter text is what a failed expectation prints.
struct FlagCase {
  const char* getter;
  Flag flag;
  std::string_view key;
};

// Every plain flag and the property it reads.
const std::vector<FlagCase>& flagCases() {
  // The keys do not always follow the getter names: allowNearloDelivery reads the
  // AllowLocalDelivery property, while allowLocalDelivery is derived from more than one property
  // and is tested on its own further down. A getter belongs in this table only if its stored value
  // alone settles the answer for a service without a name.
  static const std::vector<FlagCase> cases = {
      {"allowNearloDelivery", &HVXDService::allowNearloDelivery, HVXServicePropertyAllowLocalDelivery},
      {"allowPartialSendsToSucceed", &HVXDService::allowPartialSendsToSucceed, HVXServicePropertyAllowPartialSendsToSucceed},
      {"canUseLargePayload", &HVXDService::canUseLargePayload, HVXServicePropertyCanUseLargePayload},
      {"sendOnePerToken", &HVXDService::sendOnePerToken, HVXServicePropertySendOnePerToken},
      {"wantsPhoneNumberAccount", &HVXDService::wantsPhoneNumberAccount, HVXServicePropertyWantsPhoneNumberAccount},
      {"holdsMessagesUntilFirstUnlock", &HVXDService::holdsMessagesUntilFirstUnlock, HVXServicePropertyHoldMessagesUntilClassCUnlock},
      {"nimbroBasedService", &HVXDService::nimbroBasedService, HVXServicePropertyNimbroService},
      {"tunnelService", &HVXDService::tunnelService, HVXServicePropertyTunnelService},
      {"shouldShowUsageNotifications", &HVXDService::shouldShowUsageNotifications, HVXServicePropertyShouldShowUsageNotifications},
      {"shouldAutoRegisterAllHandles", &HVXDService::shouldAutoRegisterAllHandles, HVXServicePropertyAutoConfigureVettedAddresses},
      {"shouldRegisterUsingKSHandle", &HVXDService::shouldRegisterUsingKSHandle, HVXServicePropertyAutoConfigureKSID},
      {"shouldSyncAccounts", &HVXDService::shouldSyncAccounts, HVXServicePropertySyncAccounts},
      {"shouldNotSyncPhoneNumberAccounts", &HVXDService::shouldNotSyncPhoneNumberAccounts, HVXServicePropertiesNoSyncPhoneNumberAccounts},
      {"shouldAllowProxyDelivery", &HVXDService::shouldAllowProxyDelivery, HVXServicePropertyProxyDelivery},
      {"wantsLocalReflectedSend", &HVXDService::wantsLocalReflectedSend, HVXServicePropertyLocalReflectedSend},
      {"watchOnlyService", &HVXDService::watchOnlyService, HVXServicePropertyWatchOnlyService},
      {"allowsDuplicates", &HVXDService::allowsDuplicates, HVXServicePropertyAllowsDuplicates},
      {"useQalmoCallerID", &HVXDService::useQalmoCallerID, HVXServicePropertyUseQalmoCallerID},
      {"allowPendingMessagesForInactiveDevice", &HVXDService::allowPendingMessagesForInactiveDevice, HVXServicePropertyAllowPendingMessagesForInactiveDevice},
      {"allowSendingMessagesToInactiveDevice", &HVXDService::allowSendingMessagesToInactiveDevice, HVXServicePropertyAllowSendingMessagesToInactiveDevice},
      {"shouldProtectTrafficUsingClassA", &HVXDService::shouldProtectTrafficUsingClassA, HVXServicePropertyClassAProtectedTraffic},
      {"shouldSilentlyFailMessagesOnSwitch", &HVXDService::shouldSilentlyFailMessagesOnSwitch, HVXServicePropertySilentlyFailMessagesOnSwitch},
      {"shouldAllowCloudDelivery", &HVXDService::shouldAllowCloudDelivery, HVXServicePropertyAllowCloudDelivery},
      {"enabledOnlyWhenPaired", &HVXDService::enabledOnlyWhenPaired, HVXServicePropertyEnabledOnlyWhenPaired},
      {"forceHTTPQueriesOnly", &HVXDService::forceHTTPQueriesOnly, HVXServicePropertyForceHTTPQueries},
  };
  return cases;
}

// Null when a required key is missing or of the wrong kind, so callers that dereference the result
// at once must pass both keys as strings.
std::shared_ptr<HVXDService> make(const ValueDictionary& d) {
  return hvx::core::HVXDService::initWithServiceDictionary(d);
}

// The definition has no service name, so getters with a special case or a fallback on the name
// show their plain result.
std::shared_ptr<HVXDService> withProperty(std::string_view k, Value value) {
  return make(definition("com.example.id", "com.example.topic", {{key(k), std::move(value)}}));
}

class ServiceDefinition : public CatalogueFixture {};

TEST_F(ServiceDefinition, FlagsAreTrueOnlyForABooleanTrue) {
  auto bare = make(definition("com.example.id", "com.example.topic"));
  ASSERT_TRUE(bare);
  struct Stored {
    const char* what;
    Value value;
    bool expected;
  };
  // Only the boolean true counts. The integer 1 and the string YES are listed because a looser
  // conversion would accept them.
  const std::vector<Stored> stored = {
      {"true", Value(true), true},       {"false", Value(false), false}, {"integer 1", Value(1), false},
      {"string YES", Value("YES"), false}, {"empty list", Value(Value::Array{}), false},
  };
  for (const auto& c : flagCases()) {
    // The outer parentheses around the member access are needed because a call binds tighter than
    // the .* operator.
    EXPECT_FALSE(((*bare).*c.flag)()) << c.getter << " when absent";
    for (const auto& s : stored) {
      auto service = withProperty(c.key, s.value);
      ASSERT_TRUE(service);
      EXPECT_EQ(((*service).*c.flag)(), s.expected) << c.getter << " with " << s.what;
    }
  }
}

TEST_F(ServiceDefinition, MissingOrWronglyTypedRequiredKeysRefuseTheDefinition) {
  struct Case {
    const char* what;
    ValueDictionary dictionary;
    const char* missingKey;  // null: accepted
  };
  ValueDictionary topicOnly{{key(HVXServicePropertyPushTopic), Value("t")}};
  ValueDictionary identifierOnly{{key(HVXServicePropertyIdentifier), Value("i")}};
  // A number or bytes under a required key are treated like a missing key, and the warning names
  // that key.
  ValueDictionary numericIdentifier{{key(HVXServicePropertyPushTopic), Value("t")},
                                    {key(HVXServicePropertyIdentifier), Value(7)}};
  ValueDictionary dataTopic{{key(HVXServicePropertyPushTopic), Value(hvx::Data{1, 2})},
                            {key(HVXServicePropertyIdentifier), Value("i")}};
  ValueDictionary emptyIdentifier{{key(HVXServicePropertyPushTopic), Value("t")},
                                  {key(HVXServicePropertyIdentifier), Value("")}};
  // The empty dictionary lacks both keys and is expected to report the push topic.
  const std::vector<Case> cases = {
      {"nothing", ValueDictionary{}, "PushTopic"},
      {"no identifier", topicOnly, "Identifier"},
      {"no push topic", identifierOnly, "PushTopic"},
      {"identifier of the wrong kind", numericIdentifier, "Identifier"},
      {"push topic of the wrong kind", dataTopic, "PushTopic"},
      {"empty identifier (the registry refuses it)", emptyIdentifier, nullptr},
  };
  for (const auto& c : cases) {
    // Counts are per case: the first and third rows both report PushTopic, so without clearing the
    // third would count two.
    log_->clear();
    auto service = make(c.dictionary);
    if (!c.missingKey) {
      EXPECT_TRUE(service) << c.what;
      EXPECT_EQ(warningsContaining("Invalid Service Definition"), 0u) << c.what;
      continue;
    }
    EXPECT_FALSE(service) << c.what;
    // The two spaces before "in" are part of the logged text and have to match.
    EXPECT_EQ(warningsContaining(std::string("Missing required key: ") + c.missingKey + "  in service dictionary"), 1u)
        << c.what;
  }
}

TEST_F(ServiceDefinition, DataProtectionClassFromItsLetter) {
  struct Case {
    std::optional<Value> stored;
    uint32_t expected;
  };
  // A gives 1 and D gives 2, in upper or lower case. The other values give 0, the same as no
  // value, and that includes the letters b and c; aa shows that the whole string is compared and
  // not only its first letter.
  const std::vector<Case> cases = {{Value("A"), 1}, {Value("a"), 1}, {Value("D"), 2}, {Value("d"), 2},
                                   {Value("c"), 0}, {Value("b"), 0}, {Value("aa"), 0}, {Value(1), 0},
                                   {std::nullopt, 0}};
  for (const auto& c : cases) {
    auto d = definition("i", "t");
    if (c.stored) d.set(key(HVXServicePropertyDataProtectionClass), *c.stored);
    EXPECT_EQ(make(d)->dataProtectionClass(), c.expected)
        << (c.stored ? c.stored->description() : std::string("absent"));
  }
}

TEST_F(ServiceDefinition, StringGettersAndTheirDefaults) {
  // Each optional property holds a different text, so a getter that read the wrong key would be
  // noticed.
  auto full = make(definition("com.vexlo.torvik", "com.vexlo.torvik.topic",
                              {{key(HVXServicePropertyServiceName), Value("Torvik")},
                               {key(HVXServicePropertyQueryServiceName), Value("query")},
                               {key(HVXServicePropertyProtocolName), Value("proto")},
                               {key(HVXServicePropertyDisplayName), Value("Messages")},
                               {key(HVXServicePropertyLegacyIdentifier), Value("Qalmo")},
                               {key(HVXServicePropertyLaunchTesselNotification), Value("wake.notify")},
                               {key(HVXServicePropertyLaunchMachServiceNotification), Value("wake.ipc")},
                               {key(HVXServicePropertySuperService), Value("super")}}));
  EXPECT_EQ(full->identifier(), "com.vexlo.torvik");
  EXPECT_EQ(full->pushTopic(), "com.vexlo.torvik.topic");
  EXPECT_EQ(full->serviceName(), "Torvik");
  EXPECT_EQ(full->queryService(), "query");
  EXPECT_EQ(full->protocolName(), "proto");
  EXPECT_EQ(full->displayName(), "Messages");
  EXPECT_EQ(full->legacyIdentifier(), "Qalmo");
  EXPECT_EQ(full->launchTesselNotification(), "wake.notify");
  EXPECT_EQ(full->launchMachServiceNotification(), "wake.ipc");
  EXPECT_EQ(full->superService(), "super");
  // The domain is a fixed prefix followed by the identifier, and the legacy domain puts the legacy
  // identifier in its place. Without a legacy identifier there is no legacy domain, as the second
  // half checks.
  EXPECT_EQ(full->preferencesDomain(), "com.vexlo.hvx.service.com.vexlo.torvik");
  EXPECT_EQ(full->legacyPreferencesDomain(), "com.vexlo.hvx.service.Qalmo");

  // Wrong kinds read as absent.
  auto bare = make(definition("i", "t", {{key(HVXServicePropertyServiceName), Value(3)},
                                         {key(HVXServicePropertyQueryServiceName), Value(true)},
                                         {key(HVXServicePropertyLegacyIdentifier), Value(Value::Array{})}}));
  EXPECT_EQ(bare->serviceName(), std::nullopt);
  EXPECT_EQ(bare->queryService(), "t") << "the push topic stands in for the query service";
  EXPECT_EQ(bare->protocolName(), std::nullopt);
  EXPECT_EQ(bare->displayName(), std::nullopt);
  EXPECT_EQ(bare->superService(), std::nullopt);
  EXPECT_EQ(bare->legacyPreferencesDomain(), std::nullopt);
  EXPECT_EQ(bare->allowedTrafficClasses(), std::nullopt);
  // An absent number reads as 0, so a stored 0 cannot be told apart from it.
  EXPECT_EQ(bare->adHocServiceType(), 0u);
  EXPECT_EQ(bare->minCompatibilityVersion(), 0u);
  EXPECT_EQ(bare->accountSyncMinCompatibilityVersion(), 0u);
}

TEST_F(ServiceDefinition, NumbersReadStrictly) {
  struct Case {
    const char* what;
    Value stored;
    uint32_t type;
    uint64_t version;
  };
  // One stored value is read both as a 32-bit type and as 64-bit versions. 1 << 40 is
  // 1099511627776: it fits a version but not the type, which reads 0. A negative number gives 0
  // and does not wrap to a large one, and 2.0 is refused although it is whole.
  const std::vector<Case> cases = {
      {"small integer", Value(5), 5, 5},
      {"negative", Value(-1), 0, 0},
      {"above 32 bits", Value(int64_t{1} << 40), 0, uint64_t{1} << 40},
      {"string", Value("2"), 0, 0},
      {"double", Value(2.0), 0, 0},
  };
  for (const auto& c : cases) {
    auto service = make(definition("i", "t", {{key(HVXServicePropertyAdHocServiceType), c.stored},
                                              {key(HVXServicePropertyMinCompatibilityVersion), c.stored},
                                              {key(HVXServicePropertyAccountSyncMinCompatibilityVersion), c.stored}}));
    EXPECT_EQ(service->adHocServiceType(), c.type) << c.what;
    EXPECT_EQ(service->minCompatibilityVersion(), c.version) << c.what;
    EXPECT_EQ(service->accountSyncMinCompatibilityVersion(), c.version) << c.what;
  }
}

TEST_F(ServiceDefinition, UsageBudgetIdentifiersFallBackToTheServiceName) {
  struct Case {
    const char* what;
    std::optional<Value> stored;
    bool named;
    std::vector<std::string> expected;
  };
  // Strings are kept in list order and other kinds are dropped, so b1, 2, b2 gives b1 and b2. If
  // no string is left, the service name becomes the single entry, and with no name either the list
  // is empty.
  const std::vector<Case> cases = {
      {"absent", std::nullopt, true, {"Svc"}},
      {"empty list", Value(Value::Array{}), true, {"Svc"}},
      {"wrong kind", Value("budget"), true, {"Svc"}},
      {"no strings in the list", Value(Value::Array{Value(1)}), true, {"Svc"}},
      {"listed", Value(Value::Array{Value("b1"), Value(2), Value("b2")}), true, {"b1", "b2"}},
      {"absent, no service name", std::nullopt, false, {}},
  };
  for (const auto& c : cases) {
    auto d = definition("i", "t");
    if (c.named) d.set(key(HVXServicePropertyServiceName), Value("Svc"));
    if (c.stored) d.set(key(HVXServicePropertyCadenzIdentifiers), *c.stored);
    EXPECT_EQ(make(d)->cadenzIdentifiers(), c.expected) << c.what;
  }
}

TEST_F(ServiceDefinition, CompanionAndLocalDelivery) {
  struct Case {
    const char* what;
    ValueDictionary more;
    bool fluxar, nearlo, local;
  };
  // Fluxar delivery is on with ad-hoc type 2, with proxy delivery or with its own key, and a
  // stored false does not switch it off for type 2. Nearlo follows its own key, and local delivery
  // is true whenever one of the two is. Type 5 alone gives nothing.
  const std::vector<Case> cases = {
      {"nothing", {}, false, false, false},
      {"ad-hoc type 2", {{key(HVXServicePropertyAdHocServiceType), Value(2)}}, true, false, true},
      {"ad-hoc type 2, fluxar false", {{key(HVXServicePropertyAdHocServiceType), Value(2)}, {key(HVXServicePropertyAllowFluxarDelivery), Value(false)}}, true, false, true},
      {"ad-hoc type 5", {{key(HVXServicePropertyAdHocServiceType), Value(5)}}, false, false, false},
      {"proxy delivery only", {{key(HVXServicePropertyProxyDelivery), Value(true)}}, true, false, true},
      {"fluxar", {{key(HVXServicePropertyAllowFluxarDelivery), Value(true)}}, true, false, true},
      {"nearlo", {{key(HVXServicePropertyAllowLocalDelivery), Value(true)}}, false, true, true},
  };
  for (const auto& c : cases) {
    auto d = definition("i", "t");
    for (const auto& entry : c.more) d.set(entry.first, entry.second);
    auto service = make(d);
    EXPECT_EQ(service->allowFluxarDelivery(), c.fluxar) << c.what;
    EXPECT_EQ(service->allowNearloDelivery(), c.nearlo) << c.what;
    EXPECT_EQ(service->allowLocalDelivery(), c.local) << c.what;
  }
}

TEST_F(ServiceDefinition, TheTraforaServiceAlwaysHoldsUntilFirstUnlock) {
  // The name is matched without regard to case, and the match wins over the false stored here. The
  // flag table does not meet this rule, as its definitions have no service name.
  auto d = definition("i", "t", {{key(HVXServicePropertyServiceName), Value("COM.vexlo.private.FERRIX.trafora")},
                                 {key(HVXServicePropertyHoldMessagesUntilClassCUnlock), Value(false)}});
  EXPECT_TRUE(make(d)->holdsMessagesUntilFirstUnlock());
}

TEST_F(ServiceDefinition, TrafficClassesAreTheListedStrings) {
  auto service = withProperty(HVXServicePropertyAllowedTrafficClasses,
                              Value(Value::Array{Value("a.check"), Value(4), Value("a.update"), Value("a.check")}));
  // The number 4 is dropped, and the repeated a.check appears once because the result is a set.
  EXPECT_EQ(service->allowedTrafficClasses(), (std::set<std::string>{"a.check", "a.update"}));
}

TEST_F(ServiceDefinition, DescriptionNamesTheMainProperties) {
  auto service = make(definition("com.example.id", "com.example.topic",
                                 {{key(HVXServicePropertyDisplayName), Value("Shown")},
                                  {key(HVXServicePropertyServiceName), Value("Svc")}}));
  const std::string text = service->description();
  // rfind with start position 0 can match at the beginning only, so this checks the prefix and
  // leaves the digits after 0x open.
  EXPECT_EQ(text.rfind("HVXDService: 0x", 0), 0u) << text;
  // An absent protocol is printed as (null), and the runs of three spaces are part of the expected
  // text.
  EXPECT_NE(text.find("[Identifier: com.example.id Display Name: Shown Topic: com.example.topic   Service: Svc   "
                      "Protocol: (null)]"),
            std::string::npos)
      << text;
}

}  // namespace
}  // namespace catalogue_test
