#include "platform/services/HVXServiceDictionaries.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "platform/foundation/HVXPortNames.h"
#include "platform/foundation/HVXRegistrationServiceType.h"
#include "platform/foundation/HVXServiceProperties.h"
#include "platform/log/Logger.h"
#include "platform/log/ScopedLogSink.h"
#include "platform/log/fake/RecordingLogSink.h"
#include "platform/paths/RootDirectory.h"
#include "platform/plist/BinaryPlistWriter.h"
#include "platform/plist/XmlPlistWriter.h"
#include "platform/services/BuiltInServiceDictionaries.h"
#include "platform/services/ServiceDefinitionDirectory.h"
#include "tests/support/TemporaryDirectory.h"

namespace {

namespace fs = std::filesystem;
using hvx::Value;
using hvx::ValueDictionary;

// The small definition most file tests use; identifier and push topic are the same string, as they
// are in the built-in set.
ValueDictionary definition(const std::string& identifier) {
  ValueDictionary d;
  d.set(std::string(HVXServicePropertyIdentifier), Value(identifier));
  d.set(std::string(HVXServicePropertyPushTopic), Value(identifier));
  return d;
}

// An absent key gives nullopt instead of a failure, so a comparison with an expected value reports
// it as a plain mismatch.
template <typename T>
std::optional<T> field(const ValueDictionary& d, std::string_view key) {
  const Value* value = d.find(key);
  return value ? value->as<T>() : std::nullopt;
}

std::string identifierOf(const ValueDictionary& d) {
  const Value* id = d.find(HVXServicePropertyIdentifier);
  return id && id->stringValue() ? *id->stringValue() : std::string("<none>");
}

// A temporary root of its own, a recording log, and helpers that write conf/services/.
class ServiceDictionariesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Several tests provoke warnings on purpose; they are checked through the recording sink and
    // need not appear on standard error.
    hvx::Logger::shared().setStandardErrorLoggingEnabled(false);
    // The root starts without conf/services, which the test of the missing directory depends on.
    temporaryRoot_ = hvx::test::TemporaryRoot::withoutLayout("hvx-services");
    ASSERT_TRUE(temporaryRoot_->ready());
    root_ = temporaryRoot_->path();
  }
  void TearDown() override {
    temporaryRoot_.reset();
    // The logger is shared by the whole process, so the setting changed in SetUp would otherwise
    // carry over into other tests.
    hvx::Logger::shared().resetSettingsForTesting();
  }

  // Creates the directory as a side effect, and that alone switches the loader away from the
  // built-in set. A test of the missing directory must therefore call neither this nor the write
  // helpers.
  fs::path servicesDirectory() {
    fs::path dir = root_ / "conf" / "services";
    fs::create_directories(dir);
    return dir;
  }
  // Binary mode and the string's own length keep the bytes exact, embedded NULs included. The
  // stream is a temporary that closes at the end of the statement, so the file is complete on
  // return.
  void writeBytes(const std::string& name, const std::string& bytes) {
    std::ofstream(servicesDirectory() / name, std::ios::binary) << bytes;
  }
  void writeXml(const std::string& name, const Value& value) {
    hvx::PlistEncodeResult encoded = hvx::XmlPlistWriter::encode(value);
    // Leaves this helper only, not the calling test: after a failed encoding the test runs on
    // without the file.
    ASSERT_TRUE(encoded) << encoded.error;
    writeBytes(name, std::string(encoded.bytes->begin(), encoded.bytes->end()));
  }
  void writeBinary(const std::string& name, const Value& value) {
    hvx::PlistEncodeResult encoded = hvx::BinaryPlistWriter::encode(value);
    ASSERT_TRUE(encoded) << encoded.error;
    writeBytes(name, std::string(encoded.bytes->begin(), encoded.bytes->end()));
  }
  // Keeps the order in which the definitions were returned, so comparing the list checks the load
  // order too.
  std::vector<std::string> loadedIdentifiers() {
    std::vector<std::string> ids;
    for (const ValueDictionary& d : HVXServiceDictionaries()) ids.push_back(identifierOf(d));
    return ids;
  }
  // Counts warnings whose text contains `text`. An empty string is found in every text, so
  // warningsNaming("") counts all warnings.
  size_t warningsNaming(const std::string& text) {
    size_t count = 0;
    for (const hvx::LogRecord& r : log_->records()) {
      if (r.level == hvx::LogLevel::Warning && r.text.find(text) != std::string::npos) ++count;
    }
    return count;
  }

  std::unique_ptr<hvx::test::TemporaryRoot> temporaryRoot_;
  fs::path root_;
  std::shared_ptr<hvx::RecordingLogSink> log_ = std::make_shared<hvx::RecordingLogSink>();
  // Has to follow log_: members are initialised in declaration order and this one is built from
  // log_. Destruction runs the other way, so the scope ends while the sink still exists.
  hvx::ScopedLogSink scoped_{log_};
};

TEST_F(ServiceDictionariesTest, WithoutAServicesDirectoryTheBuiltInSetIsUsed) {
  std::vector<ValueDictionary> loaded = HVXServiceDictionaries();
  EXPECT_EQ(loaded, hvx::builtInServiceDictionaries());
  EXPECT_EQ(warningsNaming(""), 0u) << "a missing directory is the normal case";
}

// Good and bad files alternate, so a loader that gave up at the first bad one would lose the
// calling and relay definitions. The good ones also mix both encodings, XML for a and g and binary
// for c.
TEST_F(ServiceDictionariesTest, ABrokenFileIsSkippedAndTheOthersLoad) {
  writeXml("a-messaging.plist", Value(definition("com.vexlo.torvik")));
  // The four bad files fail in different ways: this one breaks off after a key, the next has a
  // binary header with only two bytes behind it, the third is well formed but has an array as its
  // root, and the last has no content.
  writeBytes("b-broken.plist", "<?xml version=\"1.0\"?><plist><dict><key>Identifier</key>");
  writeBinary("c-calling.plist", Value(definition("com.vexlo.qvt")));
  writeBytes("d-truncated-binary.plist", "bplist00\x01\x02");
  writeXml("e-array.plist", Value(Value::Array{Value("com.vexlo.private.kq")}));
  writeBytes("f-empty.plist", "");
  writeXml("g-relay.plist", Value(definition("com.vexlo.private.kq")));

  EXPECT_EQ(loadedIdentifiers(), (std::vector<std::string>{"com.vexlo.torvik", "com.vexlo.qvt", "com.vexlo.private.kq"}))
      << "file-name order, bad files left out";
  // Exactly one warning for each bad file, and it names the file.
  EXPECT_EQ(warningsNaming("b-broken.plist"), 1u);
  EXPECT_EQ(warningsNaming("d-truncated-binary.plist"), 1u);
  EXPECT_EQ(warningsNaming("e-array.plist"), 1u);
  EXPECT_EQ(warningsNaming("f-empty.plist"), 1u);
}

TEST_F(ServiceDictionariesTest, DefinitionsComeBackAsTheyWereWritten) {
  ValueDictionary odd;  // no identifier, a flag of the wrong kind: judging it is the registry's job
  odd.set(std::string(HVXServicePropertyPushTopic), Value("com.vexlo.private.ferrix.odd"));
  odd.set(std::string(HVXServicePropertyNimbroService), Value("yes"));
  odd.set("UnknownKey", Value(int64_t{7}));
  writeXml("odd.plist", Value(odd));
  // Comparing whole dictionaries catches a key that was dropped or added, and a value whose kind
  // changed, such as "yes" turned into a boolean.
  EXPECT_EQ(HVXServiceDictionaries(), std::vector<ValueDictionary>{odd});
}

TEST_F(ServiceDictionariesTest, AnEmptyDirectoryMeansNoServices) {
  // Called only for its side effect of creating the directory.
  servicesDirectory();
  EXPECT_TRUE(HVXServiceDictionaries().empty()) << "the directory replaces the built-in set";
}

TEST_F(ServiceDictionariesTest, HiddenFilesAndSubdirectoriesArePassedOver) {
  writeXml("messaging.plist", Value(definition("com.vexlo.torvik")));
  // The content is a valid definition, so only the file's name can keep it out of the result.
  writeXml(".messaging.plist.swp", Value(definition("com.vexlo.hidden")));
  // A directory with a matching extension: the name alone does not make an entry a definition
  // file.
  fs::create_directories(servicesDirectory() / "nested.plist");
  EXPECT_EQ(loadedIdentifiers(), std::vector<std::string>{"com.vexlo.torvik"});
  // Unlike broken files, these entries are passed over without a warning.
  EXPECT_EQ(warningsNaming(""), 0u);
}

TEST_F(ServiceDictionariesTest, AnOversizedFileIsSkipped) {
  writeXml("messaging.plist", Value(definition("com.vexlo.torvik")));
  // One byte over the limit, the smallest size that must be refused.
  writeBytes("huge.plist", std::string(hvx::ServiceDefinitionDirectory::kMaxFileBytes + 1, ' '));
  EXPECT_EQ(loadedIdentifiers(), std::vector<std::string>{"com.vexlo.torvik"});
  EXPECT_EQ(warningsNaming("huge.plist"), 1u);
}

TEST_F(ServiceDictionariesTest, AServicesPathThatIsNoDirectoryFallsBackToTheBuiltInSet) {
  // Only conf is created here; servicesDirectory() would make "services" a directory and leave no
  // room for the file of that name.
  fs::create_directories(root_ / "conf");
  std::ofstream(root_ / "conf" / "services") << "not a directory";
  EXPECT_EQ(HVXServiceDictionaries(), hvx::builtInServiceDictionaries());
  // The result equals that of a missing directory, but this case is reported.
  EXPECT_EQ(warningsNaming("not a readable directory"), 1u);
}

TEST_F(ServiceDictionariesTest, TheBuiltInSetWrittenAsFilesReadsBackTheSame) {
  std::vector<ValueDictionary> builtIn = hvx::builtInServiceDictionaries();
  for (size_t i = 0; i < builtIn.size(); ++i) {
    char name[32];
    // Definitions come back in file-name order, so the index is padded: "02.plist" sorts before
    // "10.plist", whereas "2.plist" would sort after it. Two digits keep the order for up to 100
    // entries.
    std::snprintf(name, sizeof name, "%02zu.plist", i);
    writeXml(name, Value(builtIn[i]));
  }
  EXPECT_EQ(HVXServiceDictionaries(), builtIn);
}

TEST(BuiltInServiceDictionaries, NameEveryServiceTheDaemonNamesOnce) {
  std::set<std::string> identifiers;
  for (const ValueDictionary& d : hvx::builtInServiceDictionaries()) {
    const std::string id = identifierOf(d);
    // insert() reports false in `second` when the identifier is already in the set, which is how a
    // duplicate is found.
    EXPECT_TRUE(identifiers.insert(id).second) << id << " twice";
    EXPECT_EQ(field<std::string>(d, HVXServicePropertyPushTopic), id);
    EXPECT_EQ(field<std::string>(d, HVXServicePropertyServiceName), id);
    EXPECT_TRUE(field<std::string>(d, HVXServicePropertyDisplayName).has_value()) << id;
  }
  // Checks presence only, so the built-in set may hold further services without failing here.
  for (std::string_view expected :
       {"com.vexlo.torvik", "com.vexlo.qvt", "com.vexlo.private.kq", "com.vexlo.private.ferrix.nimbropairing",
        "com.vexlo.private.ferrix.screensharing", "com.vexlo.private.ferrix.glimmerkey",
        "com.vexlo.private.ferrix.trafora", "com.vexlo.private.ferrix.tamrix", "com.vexlo.private.ferrix.sms",
        "com.vexlo.private.ferrix.accountssync", "com.vexlo.private.ferrix.health.sync.classc",
        "com.vexlo.private.ferrix.stridemates.nimbro", "com.vexlo.private.ferrix.stridemates.qalmo",
        "com.vexlo.private.ferrix.velith"}) {
    EXPECT_TRUE(identifiers.count(std::string(expected))) << expected;
  }
  EXPECT_TRUE(identifiers.count(std::string(HVXRegistrationServiceTypeMultiplex1)));
}

TEST(BuiltInServiceDictionaries, TheURLAgentsServiceGoesToThePairedDeviceAndWakesTheURLAgent) {
  size_t found = 0;
  for (const ValueDictionary& d : hvx::builtInServiceDictionaries()) {
    if (identifierOf(d) != "com.vexlo.private.ferrix.hvxremoteurlconnection") continue;
    ++found;
    EXPECT_EQ(field<std::string>(d, HVXServicePropertyLaunchMachServiceNotification),
              std::string(kHVXRemoteURLConnectionDaemonAuthGrantPortName));
    EXPECT_EQ(field<bool>(d, HVXServicePropertyAllowLocalDelivery), true);
    EXPECT_EQ(field<bool>(d, HVXServicePropertyAllowFluxarDelivery), true);
    EXPECT_FALSE(field<bool>(d, HVXServicePropertyAllowCloudDelivery).has_value());
    EXPECT_FALSE(field<uint64_t>(d, HVXServicePropertyAdHocServiceType).has_value()) << "it has a Local account";
  }
  EXPECT_EQ(found, 1u);
}

TEST(BuiltInServiceDictionaries, GlimmerkeyIsALocalAdHocServiceAndMessagingHasALegacyIdentifier) {
  // The checks apply only to entries that are found; it is the list in the test before this one
  // that requires both identifiers to exist.
  for (const ValueDictionary& d : hvx::builtInServiceDictionaries()) {
    const std::string id = identifierOf(d);
    if (id == "com.vexlo.private.ferrix.glimmerkey") {
      EXPECT_EQ(field<uint64_t>(d, HVXServicePropertyAdHocServiceType), 2u);
    }
    if (id == "com.vexlo.torvik") {
      EXPECT_EQ(field<std::string>(d, HVXServicePropertyLegacyIdentifier), "Qalmo");
      EXPECT_EQ(field<bool>(d, HVXServicePropertyWantsPhoneNumberAccount), true);
    }
  }
}

}  // namespace

TEST(BuiltInServiceDictionaries, TheCredentialsServiceIsLocalOnlyAndWakesTheAgentOnItsPort) {
  std::optional<ValueDictionary> d = hvx::builtInServiceDictionary("com.vexlo.private.ferrix.hvxcredentials");
  // Has to be fatal, because the lines below dereference `d`.
  ASSERT_TRUE(d);
  EXPECT_EQ(field<std::string>(*d, HVXServicePropertyLaunchMachServiceNotification),
            "com.vexlo.hvxcredentialsagent.auth");
  EXPECT_EQ(field<bool>(*d, HVXServicePropertyAllowLocalDelivery), true);
  EXPECT_EQ(field<bool>(*d, HVXServicePropertyAllowFluxarDelivery), true);
  // Not ad hoc (so it gets a Local account while paired) and never to the server.
  for (std::string_view absent : {HVXServicePropertyAdHocServiceType, HVXServicePropertyAllowCloudDelivery,
                                  HVXServicePropertyNimbroService, HVXServicePropertyWantsPhoneNumberAccount}) {
    // The keys must be missing altogether; an entry holding false or 0 would fail as well.
    EXPECT_FALSE(d->contains(absent)) << absent;
  }
  EXPECT_FALSE(hvx::builtInServiceDictionary("com.vexlo.private.ferrix.unknown"));
  // The lookup by identifier and the full list agree, and the messaging service comes first in
  // that list.
  EXPECT_EQ(hvx::builtInServiceDictionary("com.vexlo.torvik"), hvx::builtInServiceDictionaries().front());
}
