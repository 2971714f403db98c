/*
 * Exercises how the service registry handles sub-services: names that a paired device reports
 * under a super service's push topic and that become loaded copies of that service. The fixture
 * prepares two definitions and two paired devices; a test then starts a registry, feeds it lists,
 * and checks lookups, log lines, posted notifications and the stored dictionary. The stored map is
 * nested as device ID, then super topic, then an ordered list of names. The last group seeds the
 * store before start(), because migration, cleanup and validation of stored entries happen there.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/HVXAgent/core/catalogue/CatalogueFixture.h"

namespace catalogue_test {
namespace {

// Mixed case on purpose of the checks below: lookups are also made in upper case, while the super
// service recorded on a sub-service has to keep this exact spelling.
constexpr const char* kSuper = "com.example.Super.Topic";

// Builds the array form in which the store and the RemovedServices entry hold a list. The given
// order is kept, so a comparison with it checks order too.
Value names(std::initializer_list<const char*> list) {
  Value::Array items;
  for (const char* n : list) items.push_back(Value(n));
  return Value(std::move(items));
}

class SubServices : public CatalogueFixture {
 protected:
  // Leaves start() to the test, so that a test can still seed the store or change the pairing
  // before the registry reads either.
  void SetUp() override {
    CatalogueFixture::SetUp();
    writeDefinition("01-super.plist", definition("com.example.super", kSuper,
                                                 {{key(HVXServicePropertyServiceName), Value("Super")},
                                                  {key(HVXServicePropertyDataProtectionClass), Value("a")},
                                                  {key(HVXServicePropertyAdHocServiceType), Value(2)}}));
    // Identifier, push topic and service name all differ here, so a reported name can collide with
    // exactly one of them at a time.
    writeDefinition("02-other.plist", definition("com.example.other", "com.example.other.topic",
                                                 {{key(HVXServicePropertyServiceName), Value("com.example.named")}}));
    // Both devices are paired and dev-1 is the active one, which decides where a stored map
    // without device IDs ends up.
    pairing_->setPairedDevices({"dev-1", "dev-2"}, "dev-1");
  }

  // Infers saves from the log. The count includes lines logged while starting, so tests compare it
  // with a baseline taken earlier rather than with a fixed number.
  size_t savesLogged() const { return logLinesContaining("Top level map"); }
  // Keeps the order of posting, so comparing with a one-element list also proves that nothing else
  // was posted.
  std::vector<std::string> postedNames() {
    std::vector<std::string> result;
    for (const auto& p : posted()) result.push_back(p.name);
    return result;
  }
};

TEST_F(SubServices, AReportedSubServiceIsACopyOfItsSuperService) {
  auto registry = start();
  registry->updateSubServicesForServiceDeviceUniqueID({"com.example.sub"}, kSuper, "dev-1");
  // The topic was reported in lower case; finding it in upper case shows that the lookup ignores
  // case.
  auto sub = registry->serviceWithPushTopic("COM.EXAMPLE.SUB");
  ASSERT_TRUE(sub);
  EXPECT_EQ(registry->serviceWithIdentifier("com.example.sub"), sub);
  EXPECT_EQ(registry->serviceWithName("com.example.sub"), sub);
  EXPECT_EQ(sub->displayName(), "com.example.sub");
  EXPECT_EQ(sub->superService(), kSuper) << "as the device reported it";
  // The super service's definition says "a", which reads back as 1, and the copy carries the same
  // value.
  EXPECT_EQ(sub->dataProtectionClass(), 1u) << "the rest of the definition is the super service's";
  EXPECT_EQ(sub->adHocServiceType(), 2u);
  EXPECT_EQ(postedNames(), (std::vector<std::string>{"_kHVXDServiceControllerServicesChangedNotification"}));
}

TEST_F(SubServices, ChangesPersistAndSurviveARestart) {
  auto registry = start();
  registry->updateSubServicesForServiceDeviceUniqueID({"com.example.a", "com.example.b"}, kSuper, "dev-1");
  registry->updateSubServicesForServiceDeviceUniqueID({"com.example.c"}, kSuper, "dev-2");
  // The registry is released before the store is read, so the checks see what was persisted and
  // not the state of a live object.
  registry.reset();

  ValueDictionary stored = storedSubServices();
  EXPECT_EQ(stored.find("Version")->as<int64_t>(), 1);
  EXPECT_EQ(*stored.find("SubServicesMap"),
            Value(ValueDictionary{{"dev-1", Value(ValueDictionary{{kSuper, names({"com.example.a", "com.example.b"})}})},
                                  {"dev-2", Value(ValueDictionary{{kSuper, names({"com.example.c"})}})}}));

  // Nothing is reported to the new registry, so these three services can only come from the store.
  auto again = restart();
  for (const char* name : {"com.example.a", "com.example.b", "com.example.c"}) {
    auto sub = again->serviceWithPushTopic(name);
    ASSERT_TRUE(sub) << name;
    EXPECT_EQ(sub->superService(), kSuper);
  }
}

TEST_F(SubServices, AnEqualListChangesNothingButAnotherOrderIsAChange) {
  auto registry = start();
  registry->updateSubServicesForServiceDeviceUniqueID({"com.example.a", "com.example.b"}, kSuper, "dev-1");
  // Baselines are taken after the first update, which itself saves and posts.
  const size_t saves = savesLogged();
  const size_t posts = posted().size();

  registry->updateSubServicesForServiceDeviceUniqueID({"com.example.a", "com.example.b"}, kSuper, "dev-1");
  EXPECT_EQ(logLinesContaining("New set of subservices are the same, ignoring update"), 1u);
  EXPECT_EQ(savesLogged(), saves);
  EXPECT_EQ(posted().size(), posts);

  // The same two names in reverse order are not an equal list: the map is saved once more, but
  // both services are already loaded, so no notification follows.
  registry->updateSubServicesForServiceDeviceUniqueID({"com.example.b", "com.example.a"}, kSuper, "dev-1");
  EXPECT_EQ(savesLogged(), saves + 1);
  EXPECT_EQ(posted().size(), posts) << "nothing removed, nothing newly loaded";
  EXPECT_EQ(registry->deviceIDToSubServicesMap().at("dev-1").at(kSuper),
            (std::vector<std::string>{"com.example.b", "com.example.a"}));
}

TEST_F(SubServices, ASubServiceAnotherDeviceStillListsStaysLoaded) {
  auto registry = start();
  registry->updateSubServicesForServiceDeviceUniqueID({"com.example.shared", "com.example.mine"}, kSuper, "dev-1");
  // The second device names the super topic in another case, and its claim on the shared name must
  // count all the same.
  registry->updateSubServicesForServiceDeviceUniqueID({"com.example.shared"}, "COM.EXAMPLE.SUPER.TOPIC", "dev-2");
  // Discards the notifications of the two reports above, leaving only what the removal posts.
  posted_.clear();

  // dev-1 goes from two names to none. com.example.shared stays because dev-2 lists it, so
  // com.example.mine is the only one unloaded and announced.
  registry->updateSubServicesForServiceDeviceUniqueID({}, kSuper, "dev-1");
  EXPECT_EQ(logLinesContaining("Told to remove com.example.shared but another device still needs it"), 1u);
  EXPECT_TRUE(registry->serviceWithPushTopic("com.example.shared"));
  EXPECT_FALSE(registry->serviceWithPushTopic("com.example.mine")) << "no other device uses it";
  auto notes = posted();
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0].name, "_kHVXDServiceControllerServicesRemovedNotification");
  ASSERT_TRUE(notes[0].userInfo);
  EXPECT_EQ(*notes[0].userInfo->find("RemovedServices"), names({"com.example.mine"}));
  // The entry for dev-1 itself must remain, since at() would throw without it; only the topic
  // inside it goes.
  EXPECT_EQ(registry->deviceIDToSubServicesMap().at("dev-1").count(kSuper), 0u) << "an empty list removes the topic";
}

TEST_F(SubServices, AnAlreadyLoadedNameDoesNotCountAsNew) {
  auto registry = start();
  // The reported name equals the push topic of the second definition, so it already resolves to a
  // loaded service.
  registry->updateSubServicesForServiceDeviceUniqueID({"com.example.other.topic"}, kSuper, "dev-1");
  EXPECT_TRUE(posted().empty()) << "a loaded service's push topic is not loaded again";
  EXPECT_EQ(registry->serviceWithPushTopic("com.example.other.topic")->identifier(), "com.example.other");
}

TEST_F(SubServices, AReportedNameNeverReplacesOrUnloadsABuiltInService) {
  auto registry = start();
  // The first name is the other service's identifier and the second its service name. Neither is a
  // loaded push topic, so each gets as far as the conflict check and causes one warning.
  registry->updateSubServicesForServiceDeviceUniqueID({"com.example.other", "com.example.named"}, kSuper, "dev-1");
  EXPECT_EQ(warningsContaining("would replace a loaded service"), 2u);
  // Withdrawing the names must not unload the service they collided with. The missing super
  // service below shows that it is still the built-in one and not a copy.
  registry->updateSubServicesForServiceDeviceUniqueID({}, kSuper, "dev-1");
  auto other = registry->serviceWithIdentifier("com.example.other");
  ASSERT_TRUE(other);
  EXPECT_FALSE(other->superService());
  EXPECT_EQ(registry->serviceWithName("com.example.named"), other);
  EXPECT_EQ(registry->serviceWithPushTopic("com.example.other.topic"), other);
}

TEST_F(SubServices, UpdatesForUnknownTopicsOrDevicesAreIgnored) {
  auto registry = start();
  const size_t saves = savesLogged();
  // Each call has one bad argument: first an unknown topic with a paired device, then a known
  // topic with an unpaired device. Each check is therefore tested on its own.
  registry->updateSubServicesForServiceDeviceUniqueID({"com.example.a"}, "com.example.nowhere", "dev-1");
  registry->updateSubServicesForServiceDeviceUniqueID({"com.example.a"}, kSuper, "dev-unpaired");
  EXPECT_EQ(warningsContaining("Did not find service with serviceName com.example.nowhere, can't update sub-services"), 1u);
  EXPECT_EQ(warningsContaining("Did not find a paired device uniqueID matching dev-unpaired, can't update sub-services"), 1u);
  EXPECT_EQ(savesLogged(), saves);
  EXPECT_FALSE(registry->serviceWithPushTopic("com.example.a"));
  EXPECT_TRUE(posted().empty());
}

TEST_F(SubServices, SubServiceLinesGoUnderTheirOwnCategory) {
  auto registry = start();
  registry->updateSubServicesForServiceDeviceUniqueID({"com.example.a"}, kSuper, "dev-1");
  size_t lines = 0;
  for (const auto& record : log_->records()) {
    if (record.text.find("Updated sub-services map") == std::string::npos) continue;
    ++lines;
    EXPECT_EQ(record.family, hvx::LogFamily::Registration);
    EXPECT_EQ(record.category, "Sub-services");
  }
  // Without this count the loop would pass even if no line matched.
  EXPECT_EQ(lines, 1u);
}

// ---- what start does with the store ----

TEST_F(SubServices, TheOlderLayoutMovesUnderTheActiveDevice) {
  // No version and no device level: the topic maps straight to its names. After start the same
  // list sits under dev-1 and the version is 1.
  storeSubServices(std::nullopt, Value(ValueDictionary{{kSuper, names({"com.example.old"})}}));
  auto registry = start();
  EXPECT_TRUE(registry->serviceWithPushTopic("com.example.old"));
  ValueDictionary stored = storedSubServices();
  EXPECT_EQ(stored.find("Version")->as<int64_t>(), 1);
  EXPECT_EQ(*stored.find("SubServicesMap"),
            Value(ValueDictionary{{"dev-1", Value(ValueDictionary{{kSuper, names({"com.example.old"})}})}}));
}

TEST_F(SubServices, WithoutAPairedDeviceTheOlderLayoutIsDroppedAndLaterReportsAreKept) {
  // Has to precede start(), which needs an active device to move the old entries under.
  pairing_->setPairedDevices({}, std::nullopt);
  // A stored version of 0 is treated as the older layout, just like a missing one.
  storeSubServices(Value(0), Value(ValueDictionary{{kSuper, names({"com.example.old"})}}));
  auto registry = start();
  EXPECT_FALSE(registry->serviceWithPushTopic("com.example.old"));
  // The key is absent altogether, not present with an empty dictionary.
  EXPECT_FALSE(storedSubServices().contains("SubServicesMap"));

  // Pairing after start is enough for a report to be accepted, and the dropped old name does not
  // come back with it.
  pairing_->setPairedDevices({"dev-9"}, "dev-9");
  registry->updateSubServicesForServiceDeviceUniqueID({"com.example.new"}, kSuper, "dev-9");
  EXPECT_EQ(*storedSubServices().find("SubServicesMap"),
            Value(ValueDictionary{{"dev-9", Value(ValueDictionary{{kSuper, names({"com.example.new"})}})}}));
}

TEST_F(SubServices, EntriesOfDevicesNoLongerPairedAreCleanedUp) {
  // dev-gone is not among the devices paired in SetUp(). dev-2 is paired but has no entry, and the
  // cleanup does not add one for it.
  storeSubServices(Value(1), Value(ValueDictionary{
                                 {"dev-1", Value(ValueDictionary{{kSuper, names({"com.example.kept"})}})},
                                 {"dev-gone", Value(ValueDictionary{{kSuper, names({"com.example.gone"})}})}}));
  auto registry = start();
  EXPECT_EQ(logLinesContaining("Stale entries: [\"dev-gone\"]"), 1u);
  EXPECT_TRUE(registry->serviceWithPushTopic("com.example.kept"));
  EXPECT_FALSE(registry->serviceWithPushTopic("com.example.gone"));
  EXPECT_EQ(*storedSubServices().find("SubServicesMap"),
            Value(ValueDictionary{{"dev-1", Value(ValueDictionary{{kSuper, names({"com.example.kept"})}})}}));
}

TEST_F(SubServices, WhenNothingIsLeftThePairedDeviceGetsAnEmptyEntry) {
  // The only entry is stale, so removing it empties the map; dev-1 then gets an empty dictionary,
  // while dev-2 gets nothing.
  storeSubServices(Value(1), Value(ValueDictionary{{"dev-gone", Value(ValueDictionary{{kSuper, names({"x"})}})}}));
  auto registry = start();
  EXPECT_EQ(logLinesContaining("Fixed empty map"), 1u);
  EXPECT_EQ(*storedSubServices().find("SubServicesMap"), Value(ValueDictionary{{"dev-1", Value(ValueDictionary{})}}));
}

TEST_F(SubServices, StoredEntriesOfTheWrongKindAreDropped) {
  // Three entries are wrong: the number 5 in the list, the string in place of a list, and the
  // string in place of a device's dictionary. A bad list item costs only itself, so com.example.ok
  // beside it survives.
  storeSubServices(Value(1), Value(ValueDictionary{
                                 {"dev-1", Value(ValueDictionary{{kSuper, Value(Value::Array{Value("com.example.ok"), Value(5)})},
                                                                 {"com.example.bad.topic", Value("not a list")}})},
                                 {"dev-2", Value("not a dictionary")}}));
  auto registry = start();
  EXPECT_TRUE(registry->serviceWithPushTopic("com.example.ok"));
  EXPECT_EQ(warningsContaining("dropped 3 stored entries of the wrong kind"), 1u);
  auto map = registry->deviceIDToSubServicesMap();
  EXPECT_EQ(map.at("dev-1").at(kSuper), (std::vector<std::string>{"com.example.ok"}));
  EXPECT_EQ(map.at("dev-1").count("com.example.bad.topic"), 0u);
  EXPECT_EQ(map.count("dev-2"), 0u);
}

TEST_F(SubServices, WithoutAPairingManagerStoredEntriesAreKept) {
  // Clears the pairing manager before start(). With no list of paired devices to compare against,
  // the stored entry must not be taken for stale.
  hvx::Instances::resetForTesting();  // no pairing manager at all
  storeSubServices(Value(1), Value(ValueDictionary{{"dev-1", Value(ValueDictionary{{kSuper, names({"com.example.kept"})}})}}));
  auto registry = start();
  EXPECT_TRUE(registry->serviceWithPushTopic("com.example.kept"));
  EXPECT_EQ(storedSubServices().find("SubServicesMap")->dictionaryValue()->size(), 1u);
}

}  // namespace
}  // namespace catalogue_test
