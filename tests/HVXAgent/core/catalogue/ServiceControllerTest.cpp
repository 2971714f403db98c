/*
 * Tests the registry from definition files on disk to lookups, lists and sub-service changes. Each
 * test writes its plists, calls start() and then questions the registry; the services it returns
 * answer in turn for their linked and ad-hoc services. Definitions are loaded at start, so the
 * files have to be written before it. Sub-services come later, through an update call on the
 * running registry.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>

#include "tests/HVXAgent/core/catalogue/CatalogueFixture.h"

namespace catalogue_test {
namespace {

// Gathers the identifiers in a set so that tests need not depend on list order; a service listed
// twice would appear once here.
std::set<std::string> identifiersOf(const std::vector<HVXDServiceController::ServicePointer>& services) {
  std::set<std::string> ids;
  for (const auto& s : services) ids.insert(s->identifier());
  return ids;
}

class ServiceController : public CatalogueFixture {
 protected:
  // Three services without an ad-hoc type and one of type 3. The first carries a name, mixed case
  // in its identifier and a linked list with one loaded service, two that no file here defines and
  // a number, so it serves the case, link and ad-hoc tests.
  void writeStandardSet() {
    writeDefinition("01-messaging.plist",
                    definition("com.vexlo.Torvik", "com.vexlo.torvik.Topic",
                               {{key(HVXServicePropertyServiceName), Value("Torvik.Name")},
                                {key(HVXServicePropertyLinkedServices),
                                 Value(Value::Array{Value("com.vexlo.qvt"), Value("com.unknown"), Value(3),
                                                    Value("com.vexlo.multiplex.missing")})}}));
    writeDefinition("02-calling.plist", definition("com.vexlo.qvt", "com.vexlo.qvt.topic"));
    writeDefinition("03-multiplex.plist", definition(kMultiplex, "com.vexlo.multiplex.topic"));
    writeDefinition("04-adhoc3.plist",
                    definition("com.example.adhoc3", "com.example.adhoc3", {{key(HVXServicePropertyAdHocServiceType), Value(3)}}));
  }
};

TEST_F(ServiceController, LookupsIgnoreCase) {
  writeStandardSet();
  auto registry = start();
  struct Case {
    const char* what;
    HVXDServiceController::ServicePointer found;
  };
  const std::vector<Case> cases = {
      {"identifier as written", registry->serviceWithIdentifier("com.vexlo.Torvik")},
      {"identifier upper case", registry->serviceWithIdentifier("COM.VEXLO.TORVIK")},
      {"name lower case", registry->serviceWithName("torvik.name")},
      {"topic upper case", registry->serviceWithPushTopic("COM.VEXLO.TORVIK.TOPIC")},
  };
  // Each spelling must lead to the same service, and its identifier comes back as written in the
  // file, not in the case that was asked for.
  for (const auto& c : cases) {
    ASSERT_TRUE(c.found) << c.what;
    EXPECT_EQ(c.found->identifier(), "com.vexlo.Torvik") << c.what;
  }
  EXPECT_FALSE(registry->serviceWithIdentifier(std::nullopt));
  EXPECT_FALSE(registry->serviceWithName(std::nullopt));
  EXPECT_FALSE(registry->serviceWithPushTopic(std::nullopt));
  EXPECT_FALSE(registry->serviceWithIdentifier("com.vexlo.torvik.topic")) << "indexes are separate";
  EXPECT_FALSE(registry->serviceWithName("com.vexlo.qvt")) << "a definition without a name is not in the name index";
}

TEST_F(ServiceController, BadDefinitionsAreSkippedAndTheOthersLoad) {
  writeDefinition("01-good.plist", definition("com.example.good", "com.example.good.topic"));
  writeDefinition("02-no-topic.plist", ValueDictionary{{key(HVXServicePropertyIdentifier), Value("com.example.notopic")}});
  writeDefinition("03-no-identifier.plist", ValueDictionary{{key(HVXServicePropertyPushTopic), Value("com.example.noid")}});
  // This one passes the check for required keys, since the key is there and holds a string. The
  // registry itself turns it down, so its topic must not be findable either.
  writeDefinition("04-empty-identifier.plist", definition("", "com.example.emptyid"));
  writeDefinition("05-empty.plist", ValueDictionary{});
  writeDefinition("06-good.plist", definition("com.example.second", "com.example.second.topic"));
  auto registry = start();

  EXPECT_EQ(identifiersOf(registry->allServices()), (std::set<std::string>{"com.example.good", "com.example.second"}));
  // Both 02 and 05 lack the push topic, yet one such warning is expected: the empty dictionary is
  // reported by the skip message counted below.
  EXPECT_EQ(warningsContaining("Missing required key: PushTopic"), 1u);
  EXPECT_EQ(warningsContaining("Missing required key: Identifier"), 1u);
  EXPECT_EQ(warningsContaining("Not loading service, invalid dictionary"), 3u) << "no topic, no identifier, empty one";
  EXPECT_EQ(warningsContaining("Skipping load of empty service dictionary"), 1u);
  EXPECT_FALSE(registry->serviceWithPushTopic("com.example.emptyid"));
}

TEST_F(ServiceController, ListsByTypeAndTopic) {
  writeStandardSet();
  auto registry = start();
  // com.example.adhoc3 has an ad-hoc type and is therefore not primary, though its topic does
  // appear in the list of all topics below.
  EXPECT_EQ(identifiersOf(registry->allPrimaryServices()),
            (std::set<std::string>{"com.vexlo.Torvik", "com.vexlo.qvt", kMultiplex}));
  EXPECT_EQ(identifiersOf(registry->allServicesWithAdHocServiceType(3)), (std::set<std::string>{"com.example.adhoc3"}));
  EXPECT_TRUE(registry->allServicesWithAdHocServiceType(6).empty());
  auto topics = registry->allServicesStrings();
  std::sort(topics.begin(), topics.end());
  EXPECT_EQ(topics, (std::vector<std::string>{"com.example.adhoc3", "com.vexlo.multiplex.topic", "com.vexlo.qvt.topic",
                                              "com.vexlo.torvik.topic"}));
}

TEST_F(ServiceController, LinkedServicesKeepListOrderAndLeaveOutUnknownOnes) {
  writeStandardSet();
  writeDefinition("05-unlinked.plist",
                  definition("com.example.unlinked", "com.example.unlinked",
                             {{key(HVXServicePropertyLinkedServices), Value(Value::Array{Value("com.nowhere")})}}));
  auto registry = start();
  auto linked = registry->serviceWithIdentifier("com.vexlo.torvik")->linkedServices();
  ASSERT_TRUE(linked);
  // Of the four entries only com.vexlo.qvt is left: com.unknown and com.vexlo.multiplex.missing
  // match no loaded service, and 3 is not a string.
  ASSERT_EQ(linked->size(), 1u);
  EXPECT_EQ((*linked)[0]->identifier(), "com.vexlo.qvt");
  EXPECT_EQ(registry->serviceWithIdentifier("com.example.unlinked")->linkedServices(), std::nullopt)
      << "none known: nothing rather than an empty list";
  EXPECT_EQ(registry->serviceWithIdentifier("com.vexlo.qvt")->linkedServices(), std::nullopt);
}

TEST_F(ServiceController, AdHocServicesOfTheParents) {
  writeStandardSet();
  auto registry = start();
  auto messaging = registry->serviceWithIdentifier("com.vexlo.torvik")->adHocServices();
  ASSERT_TRUE(messaging);
  // Which ad-hoc types are gathered depends on the parent: the type 3 service belongs to
  // com.vexlo.Torvik and to none of the others here.
  EXPECT_EQ(identifiersOf(*messaging), (std::set<std::string>{"com.example.adhoc3"}));
  EXPECT_EQ(registry->serviceWithIdentifier(kMultiplex)->adHocServices(), std::nullopt) << "no type 1, 2 or 5";
  EXPECT_EQ(registry->serviceWithIdentifier("com.vexlo.qvt")->adHocServices(), std::nullopt) << "no type 7";
  EXPECT_EQ(registry->serviceWithIdentifier("com.example.adhoc3")->adHocServices(), std::nullopt) << "not a parent";
}

TEST_F(ServiceController, TheMultiplexServiceReportsASubServiceOfType2AfterItLoads) {
  writeDefinition("01-multiplex.plist", definition(kMultiplex, "com.vexlo.multiplex.topic"));
  writeDefinition("02-super.plist", definition("com.example.super", "com.example.super",
                                               {{key(HVXServicePropertyAdHocServiceType), Value(2)}}));
  pairing_->setPairedDevices({"dev-1"}, "dev-1");
  auto registry = start();
  auto multiplex = registry->serviceWithIdentifier(kMultiplex);
  auto before = multiplex->adHocServices();
  ASSERT_TRUE(before);
  EXPECT_EQ(identifiersOf(*before), (std::set<std::string>{"com.example.super"}));

  registry->updateSubServicesForServiceDeviceUniqueID({"com.example.sub"}, "com.example.super", "dev-1");
  // The pointer was fetched before the update, so adHocServices() has to reflect the registry's
  // present state and not what was there at load.
  auto after = multiplex->adHocServices();
  ASSERT_TRUE(after);
  EXPECT_EQ(identifiersOf(*after), (std::set<std::string>{"com.example.super", "com.example.sub"}));

  // An empty list drops the sub-services of that device. The result below still holds a value
  // because com.example.super itself remains listed.
  registry->updateSubServicesForServiceDeviceUniqueID({}, "com.example.super", "dev-1");
  EXPECT_EQ(identifiersOf(*multiplex->adHocServices()), (std::set<std::string>{"com.example.super"}));
}

TEST_F(ServiceController, LoadingLogsUnderTheRegistrationCategory) {
  writeStandardSet();
  auto registry = start();
  size_t loadedLines = 0;
  for (const auto& record : log_->records()) {
    if (record.text.find("Loaded service: HVXDService: ") == std::string::npos) continue;
    ++loadedLines;
    EXPECT_EQ(record.category, "Registration");
    EXPECT_EQ(record.family, hvx::LogFamily::HVX);
  }
  // One line for each of the four files. The count also keeps the test from passing when no line
  // matched and the loop checked nothing.
  EXPECT_EQ(loadedLines, 4u);
}

}  // namespace
}  // namespace catalogue_test
