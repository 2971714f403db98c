/*
 * Checks the server bag: keyed values read from a property list file, with a built-in set to fall
 * back on. The first tests make bags directly over a temporary file and count the announcements a
 * callback receives, covering typed reads, first loads, reloads and refused files. The later ones
 * use the shared bags, one per type, whose loads are announced through the notification centre and
 * which a control command can reload. A bag holds no values until it is loaded, so the tests write
 * the file first and load afterwards.
 */
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/HVXNotificationNames.h"
#include "platform/instances/Instances.h"
#include "platform/notifications/NotificationCenter.h"
#include "platform/runtime/TestEngine.h"
#include "platform/serverbag/HVXServerBag.h"
#include "platform/serverbag/ServerBagControlCommands.h"
#include "platform/serverbag/ServerBags.h"
#include "tests/platform/device/ConfFileWriter.h"
#include "tests/support/TemporaryDirectory.h"

namespace {

// A bag over a file in a temporary directory, counting its announcements.
class ServerBagFixture : public ::testing::Test {
 protected:
  // Only names the path. Nothing is there until a test writes it, which is how the missing file
  // case is reached.
  std::filesystem::path file() const { return directory_.path() / "server-bag.plist"; }

  std::shared_ptr<HVXServerBag> makeBag(int64_t type = 0) {
    // The callback holds the fixture's address, so a bag must not load after the fixture is gone.
    // The counters belong to the fixture rather than to a bag, and each test makes a single bag to
    // keep them clear.
    return std::make_shared<HVXServerBag>(type, file(), [this](const std::shared_ptr<HVXServerBag>& bag) {
      ++announcements_;
      // An observer reads the bag it is told about.
      seenEnvironment_ = bag->vpsEnvironmentName();
    });
  }

  hvx::test::TemporaryDirectory directory_;
  int announcements_ = 0;
  std::string seenEnvironment_;
};

// Besides plain values it holds ones that some reads must turn down: a negative number, an
// unsigned one too large for int64_t, infinity, an address with an ftp scheme and one with no
// host.
const hvx::ValueDictionary kBag = {
    {"phone-registration-retry-interval-seconds", int64_t{3600}},
    {"vc-registration-hbi", 86400.5},
    {"vc-disable-lumadeck-queries", true},
    {"vps-environment-name", "sandbox"},
    {"id-register", "https://directory.example.test/register"},
    {"id-get-handles", "ftp://directory.example.test/handles"},
    {"id-report-spam", "https://"},
    {"negative", int64_t{-5}},
    {"huge", uint64_t{18446744073709551615ull}},
    {"list", hvx::Value::Array{hvx::Value("a")}},
    {"windows", hvx::ValueDictionary{{"start-time", int64_t{1}}}},
    {"endless", std::numeric_limits<double>::infinity()},
};

// One row of the table: a read, and its result as an optional Value, so that a single test body
// can compare reads of different types. An expected nullopt means the read must give nothing.
struct ReadCase {
  // Shown through PrintTo only. The names contain spaces, which test names may not, so the tests
  // themselves are numbered.
  const char* name;
  std::function<std::optional<hvx::Value>(const HVXServerBag&)> read;
  std::optional<hvx::Value> expected;
};

// GoogleTest finds this by argument-dependent lookup and uses it to describe a failing row;
// otherwise it would print the struct's raw bytes.
void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.name; }

// Brings the differently typed optionals to one type; an absent value stays absent rather than
// becoming an empty Value.
template <class T>
std::optional<hvx::Value> wrap(const std::optional<T>& value) {
  if (!value) return std::nullopt;
  return hvx::Value(*value);
}

// The fixture already derives from Test, so the parameter comes through WithParamInterface;
// TestWithParam would bring in a second Test base.
class TypedReads : public ServerBagFixture, public ::testing::WithParamInterface<ReadCase> {};

TEST_P(TypedReads, GiveAbsentForAnotherKind) {
  ASSERT_TRUE(hvx::test::writeConfDictionary(file(), kBag));
  std::shared_ptr<HVXServerBag> bag = makeBag();
  // Reads give nothing before a load, so without this the rows that expect nothing would pass for
  // the wrong reason.
  ASSERT_TRUE(bag->forceBagLoad());
  EXPECT_EQ(GetParam().read(*bag), GetParam().expected);
}

// Kinds are not converted, except that an integer can be read as a double: 3600 gives 3600.0, but
// 86400.5 is absent as an integer and a bool is absent as a number. An integer must also fit the
// type asked for, so -5 is absent as unsigned. Ranges include both ends: 86400.5 passes with an
// upper limit of 86400.5 and fails with 86400, and -5 passes from -5 to 0. A value outside is
// absent, not clamped to the limit.
INSTANTIATE_TEST_SUITE_P(
    Reads, TypedReads,
    ::testing::Values(
        ReadCase{"object present", [](auto& b) { return b.objectForKey("vc-disable-lumadeck-queries"); }, hvx::Value(true)},
        ReadCase{"object missing", [](auto& b) { return b.objectForKey("no-such-key"); }, std::nullopt},
        ReadCase{"bool", [](auto& b) { return wrap(b.boolForKey("vc-disable-lumadeck-queries")); }, hvx::Value(true)},
        ReadCase{"bool of an integer", [](auto& b) { return wrap(b.boolForKey("phone-registration-retry-interval-seconds")); },
                 std::nullopt},
        ReadCase{"integer", [](auto& b) { return wrap(b.int64ForKey("phone-registration-retry-interval-seconds")); },
                 hvx::Value(int64_t{3600})},
        ReadCase{"integer of a real", [](auto& b) { return wrap(b.int64ForKey("vc-registration-hbi")); }, std::nullopt},
        ReadCase{"integer of a string", [](auto& b) { return wrap(b.int64ForKey("vps-environment-name")); }, std::nullopt},
        ReadCase{"signed of a huge unsigned", [](auto& b) { return wrap(b.int64ForKey("huge")); }, std::nullopt},
        ReadCase{"unsigned of a negative", [](auto& b) { return wrap(b.uint64ForKey("negative")); }, std::nullopt},
        ReadCase{"unsigned", [](auto& b) { return wrap(b.uint64ForKey("phone-registration-retry-interval-seconds")); },
                 hvx::Value(uint64_t{3600})},
        ReadCase{"double", [](auto& b) { return wrap(b.doubleForKey("vc-registration-hbi")); }, hvx::Value(86400.5)},
        ReadCase{"double of an integer",
                 [](auto& b) { return wrap(b.doubleForKey("phone-registration-retry-interval-seconds")); },
                 hvx::Value(3600.0)},
        ReadCase{"double of a bool", [](auto& b) { return wrap(b.doubleForKey("vc-disable-lumadeck-queries")); },
                 std::nullopt},
        ReadCase{"string", [](auto& b) { return wrap(b.stringForKey("vps-environment-name")); }, hvx::Value("sandbox")},
        ReadCase{"string of a list", [](auto& b) { return wrap(b.stringForKey("list")); }, std::nullopt},
        ReadCase{"array", [](auto& b) { return wrap(b.arrayForKey("list")); }, hvx::Value(hvx::Value::Array{hvx::Value("a")})},
        ReadCase{"dictionary", [](auto& b) { return wrap(b.dictionaryForKey("windows")); },
                 hvx::Value(hvx::ValueDictionary{{"start-time", int64_t{1}}})},
        ReadCase{"dictionary of a list", [](auto& b) { return wrap(b.dictionaryForKey("list")); }, std::nullopt},
        ReadCase{"url", [](auto& b) { return wrap(b.urlWithKey("id-register")); },
                 hvx::Value("https://directory.example.test/register")},
        ReadCase{"url of another scheme", [](auto& b) { return wrap(b.urlWithKey("id-get-handles")); }, std::nullopt},
        ReadCase{"url without a host", [](auto& b) { return wrap(b.urlWithKey("id-report-spam")); }, std::nullopt},
        ReadCase{"url of a number", [](auto& b) { return wrap(b.urlWithKey("negative")); }, std::nullopt},
        ReadCase{"environment", [](auto& b) { return std::optional<hvx::Value>(b.vpsEnvironmentName()); },
                 hvx::Value("sandbox")},
        ReadCase{"not debilitated", [](auto& b) { return std::optional<hvx::Value>(b.isInDebilitatedMode()); },
                 hvx::Value(false)},
        ReadCase{"number within", [](auto& b) { return wrap(b.numberForKeyWithin("vc-registration-hbi", 580, 86400.5)); },
                 hvx::Value(86400.5)},
        ReadCase{"integer within", [](auto& b) { return wrap(b.numberForKeyWithin("negative", -5, 0)); },
                 hvx::Value(-5.0)},
        ReadCase{"number above", [](auto& b) { return wrap(b.numberForKeyWithin("vc-registration-hbi", 580, 86400)); },
                 std::nullopt},
        ReadCase{"number below", [](auto& b) { return wrap(b.numberForKeyWithin("negative", 0, 10)); }, std::nullopt},
        ReadCase{"huge unsigned", [](auto& b) { return wrap(b.numberForKeyWithin("huge", 0, 1e6)); }, std::nullopt},
        ReadCase{"not finite", [](auto& b) { return wrap(b.numberForKeyWithin("endless", 0, 1e300)); }, std::nullopt},
        ReadCase{"number of a bool",
                 [](auto& b) { return wrap(b.numberForKeyWithin("vc-disable-lumadeck-queries", 0, 10)); }, std::nullopt}));

TEST_F(ServerBagFixture, NothingIsReadBeforeTheFirstLoad) {
  ASSERT_TRUE(hvx::test::writeConfDictionary(file(), kBag));
  std::shared_ptr<HVXServerBag> bag = makeBag();
  EXPECT_FALSE(bag->isServerAvailable());
  // The file already holds this key, so its absence shows that making a bag reads nothing.
  EXPECT_FALSE(bag->objectForKey("vps-environment-name"));
  // The load is finished when the call returns: availability is checked straight after, with no
  // engine to run.
  bag->startBagLoad();
  EXPECT_TRUE(bag->isServerAvailable());
  bag->startBagLoad();  // already loaded: no second load
  EXPECT_EQ(announcements_, 1);
}

// Every load is announced, and observers read the values of that load.
TEST_F(ServerBagFixture, EachLoadIsAnnouncedWithItsValues) {
  std::shared_ptr<HVXServerBag> bag = makeBag();
  // A missing file counts as a successful load, unlike a file that is there but can't be used.
  ASSERT_TRUE(bag->forceBagLoad());  // missing file: the built-in bag
  EXPECT_EQ(announcements_, 1);
  EXPECT_EQ(seenEnvironment_, "production");
  // The built-in address is plain http, so urlWithKey takes that scheme as well as https.
  EXPECT_EQ(bag->urlWithKey("id-register"), "http://127.0.0.1:8490/id-register");

  ASSERT_TRUE(hvx::test::writeConfDictionary(file(), kBag));
  ASSERT_TRUE(bag->forceBagLoad());
  EXPECT_EQ(announcements_, 2);
  EXPECT_EQ(seenEnvironment_, "sandbox");

  ASSERT_TRUE(bag->forceBagLoad());
  EXPECT_EQ(announcements_, 3) << "an unchanged bag is announced too";
}

TEST_F(ServerBagFixture, RefusedReloadKeepsTheValuesAndIsNotAnnounced) {
  ASSERT_TRUE(hvx::test::writeConfDictionary(file(), kBag));
  std::shared_ptr<HVXServerBag> bag = makeBag();
  ASSERT_TRUE(bag->forceBagLoad());
  // A key with no value after it makes the file unusable. The load returns false, and both the
  // values and the announcement count of the first load must stand.
  ASSERT_TRUE(hvx::test::writeConfText(file(), "<plist><dict><key>x</key></dict></plist>"));
  EXPECT_FALSE(bag->forceBagLoad());
  EXPECT_EQ(bag->vpsEnvironmentName(), "sandbox");
  EXPECT_EQ(announcements_, 1);
}

TEST_F(ServerBagFixture, RefusedFirstLoadFallsBackToTheBuiltInBag) {
  // A property list whose root is a string, so there are no keys to take from it.
  ASSERT_TRUE(hvx::test::writeConfText(file(), "<plist><string>not a dictionary</string></plist>"));
  std::shared_ptr<HVXServerBag> bag = makeBag();
  // The result tells whether the file was accepted, not whether the bag has values: it is false
  // here, yet the bag becomes available. This load is announced, unlike a refused reload, because
  // the bag goes from no values to the built-in ones.
  EXPECT_FALSE(bag->forceBagLoad());
  EXPECT_TRUE(bag->isServerAvailable());
  EXPECT_TRUE(bag->urlWithKey("vc-profile-authenticate"));
  EXPECT_EQ(announcements_, 1);
}

TEST(BuiltInServerBag, NamesTheLookupEndpointAndNoIPCRequestKind) {
  // Read straight from the type's built-in set, with no bag object and no file involved.
  const hvx::ValueDictionary bag = HVXServerBag::builtInBag(0);
  EXPECT_TRUE(bag.contains("id-query"));
  EXPECT_FALSE(bag.contains("id-status-query")) << "a request kind of the ID-status endpoint, not a server request";
}

TEST_F(ServerBagFixture, MessagingBuiltInBagHoldsNoDirectoryAddresses) {
  // Type 1 has a built-in set of its own: id-register, which a type 0 bag offers without a file,
  // is absent here, while the environment name reads the same for both.
  std::shared_ptr<HVXServerBag> bag = makeBag(1);
  ASSERT_TRUE(bag->forceBagLoad());
  EXPECT_FALSE(bag->objectForKey("id-register"));
  EXPECT_EQ(bag->vpsEnvironmentName(), "production");
}

// The shared bags over a temporary root, announced through the default notification centre.
class SharedServerBagTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(root_.ready());
    // The observer is in place before any shared bag is asked for, because the first request loads
    // the bag and announces it at once.
    token_ = platform::NotificationCenter::defaultCenter().addObserver(
        std::string(HVXServerBagFinishedLoadingNotification), {}, std::nullopt,
        [this](const platform::Notification& note) {
          std::shared_ptr<HVXServerBag> bag = note.object.as<HVXServerBag>();
          ASSERT_TRUE(bag);
          // Asking for the shared bag from inside its own announcement works.
          EXPECT_EQ(HVXServerBag::sharedInstanceForBagType(bag->bagType()), bag);
          // Records the type, so announced_ shows which bags were loaded, how often and in what
          // order.
          announced_.push_back(bag->bagType());
        });
    platform::addServerBagControlCommands(registry_);
  }
  void TearDown() override {
    // The observer captures this fixture, so it has to go before the fixture does. The reset then
    // drops the shared bags, so that the next test's first use loads and announces them again
    // under its own root.
    platform::NotificationCenter::defaultCenter().removeObserver(token_);
    hvx::Instances::resetForTesting();
  }

  // Sends one reload command and returns its reply. The reply must come before dispatch returns,
  // since it is stored in a local of this call; if none has come, the result is a failure, so a
  // silent command can't pass as a success.
  platform::ControlReply run(std::vector<std::string> arguments) {
    std::optional<platform::ControlReply> reply;
    registry_.dispatch(platform::ControlRequest("reload-server-bag", std::move(arguments)),
                       platform::ControlResponder([&](platform::ControlReply r) { reply = std::move(r); }));
    return reply.value_or(platform::ControlReply::failure("no reply"));
  }

  platform::TestEngine engine_;
  hvx::test::TemporaryRoot root_;
  platform::ControlCommandRegistry registry_;
  platform::NotificationObserverToken token_;
  std::vector<int64_t> announced_;
};

TEST_F(SharedServerBagTest, OneBagPerTypeAnnouncedOnFirstUse) {
  // Written before the first request for the bag, since that request is what reads the file.
  ASSERT_TRUE(hvx::test::writeConfDictionary(root_.path() / "conf" / "server-bag.plist",
                                             {{"vc-disable-lumadeck-queries", true}}));
  std::shared_ptr<HVXServerBag> directory = HVXServerBag::sharedInstanceForBagType(0);
  ASSERT_TRUE(directory);
  EXPECT_EQ(HVXServerBag::sharedInstance(), directory);
  EXPECT_EQ(directory->boolForKey("vc-disable-lumadeck-queries"), true);
  // Two requests have been made by now, through both accessors, but only the first one loaded the
  // bag.
  EXPECT_EQ(announced_, std::vector<int64_t>{0});

  std::shared_ptr<HVXServerBag> messaging = HVXServerBag::sharedInstanceForBagType(1);
  ASSERT_TRUE(messaging);
  EXPECT_NE(messaging, directory);
  // The key is in the file written above, so its absence shows that type 1 doesn't take its values
  // from that file.
  EXPECT_FALSE(messaging->objectForKey("vc-disable-lumadeck-queries"));
  EXPECT_EQ(announced_, (std::vector<int64_t>{0, 1}));

  // The values on either side of the two valid types, 0 and 1, give no bag.
  EXPECT_FALSE(HVXServerBag::sharedInstanceForBagType(2));
  EXPECT_FALSE(HVXServerBag::sharedInstanceForBagType(-1));
}

TEST_F(SharedServerBagTest, ReloadCommandAnnouncesEachBag) {
  // Without arguments the command covers both types. No file has been written yet, so this also
  // shows that reloading to the built-in values counts as success.
  ASSERT_TRUE(run({}).ok);
  EXPECT_EQ(announced_, (std::vector<int64_t>{0, 0, 1, 1})) << "first load, then the reload, of each";

  announced_.clear();
  const std::filesystem::path file = root_.path() / "conf" / "server-bag.plist";
  ASSERT_TRUE(hvx::test::writeConfDictionary(file, {{"phone-registration-retry-interval-seconds", int64_t{60}}}));
  // The argument picks one type. Its bag exists by now, so there is a single announcement for the
  // reload and none for a first load.
  ASSERT_TRUE(run({"0"}).ok);
  EXPECT_EQ(announced_, std::vector<int64_t>{0});
  EXPECT_EQ(HVXServerBag::sharedInstance()->int64ForKey("phone-registration-retry-interval-seconds"), 60);

  ASSERT_TRUE(hvx::test::writeConfText(file, "junk"));
  // The refusal reaches the sender as a failed reply, while the shared bag keeps the 60 from the
  // load before.
  platform::ControlReply refused = run({"0"});
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(HVXServerBag::sharedInstance()->int64ForKey("phone-registration-retry-interval-seconds"), 60);

  // An unknown type fails, and so do two arguments, even though each of them names a valid type.
  EXPECT_FALSE(run({"2"}).ok);
  EXPECT_FALSE(run({"0", "1"}).ok);
}

}  // namespace
