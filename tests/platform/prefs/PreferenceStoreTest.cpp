/*
 * Exercises one PreferenceStore on a new temporary directory per test, and checks each result from
 * up to three sides: the store's cache, the file's bytes, and a second store that starts without a
 * cache. Reads with Freshness::Cached may answer from memory, while CheckDisk and synchronize
 * notice that another writer has changed the file. Writes pass through a hook that can count
 * stages or make one fail. The tests also cover damaged and unreadable files, names that would
 * leave the directory, and the ownership rule for trusted reads.
 */
#include "platform/prefs/PreferenceStore.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "platform/plist/XmlPlistReader.h"
#include "tests/platform/prefs/PrefsTestSupport.h"

namespace {

using platform::PreferenceStore;
using platform::PreferenceWriteStage;
using Freshness = platform::PreferenceStore::Freshness;
using prefs_test::readText;
using prefs_test::writeText;

constexpr const char* kDomain = "com.vexlo.hvx";

// A store over a fresh prefs/ directory, whose writes meet writeHook_ (none while empty);
// reopen() stands for the next process on the same root.
class PreferenceStoreTest : public ::testing::Test {
 protected:
  // The store gets a lambda that looks up writeHook_ at every stage, so a test can set, change or
  // clear the hook after the store is open. Returning false from the hook makes the write fail at
  // that stage.
  void SetUp() override {
    store_ = PreferenceStore::open(prefs(), &error_, [this](PreferenceWriteStage stage) {
      return !writeHook_ || writeHook_(stage);
    });
    ASSERT_NE(store_, nullptr) << error_;
  }

  std::filesystem::path prefs() const { return temp_.path() / "prefs"; }
  std::filesystem::path fileOf(const std::string& domain) const { return prefs() / (domain + ".plist"); }
  std::shared_ptr<PreferenceStore> reopen() const { return PreferenceStore::open(prefs()); }

  // Opens a new store for each call, so the answer comes from the file and cannot come from what
  // store_ has cached.
  std::optional<hvx::Value> onDisk(const std::string& domain, const std::string& key) const {
    return reopen()->valueForKey(domain, key, Freshness::Cached);
  }

  prefs_test::TemporaryDirectory temp_;
  // Declared before store_ and therefore destroyed after it, so the hook outlives the fixture's
  // hold on the store that calls it.
  platform::PreferenceWriteHook writeHook_;
  std::shared_ptr<PreferenceStore> store_;
  std::string error_;
};

TEST_F(PreferenceStoreTest, AWriteIsInTheFileBeforeItReturns) {
  ASSERT_TRUE(store_->setValueForKey(kDomain, "RegenerationDate", hvx::Value(745000000.5)));
  ASSERT_TRUE(store_->setValueForKey(kDomain, "TotalRepairCount", hvx::Value(int64_t{3})));

  // Reads the file without a store, which shows that it is a plain XML property list with the keys
  // at the top level.
  hvx::PlistDecodeResult file = hvx::XmlPlistReader::decode(readText(fileOf(kDomain)));
  ASSERT_TRUE(file) << file.error;
  EXPECT_EQ(file.value->get<double>("RegenerationDate"), 745000000.5);
  EXPECT_EQ(file.value->get<int64_t>("TotalRepairCount"), 3);
  EXPECT_EQ(onDisk(kDomain, "TotalRepairCount"), hvx::Value(int64_t{3}));
  EXPECT_FALSE(std::filesystem::exists(prefs() / "com.vexlo.hvx.plist.tmp"));
}

TEST_F(PreferenceStoreTest, FilesArePrivate) {
  ASSERT_TRUE(store_->setValueForKey(kDomain, "k", hvx::Value(true)));
  struct stat st {};
  ASSERT_EQ(::stat(prefs().c_str(), &st), 0);
  // The mask 07777 keeps the set-id and sticky bits as well, so the mode must match exactly.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  ASSERT_EQ(::stat(fileOf(kDomain).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST_F(PreferenceStoreTest, NoneOrNullRemovesTheKey) {
  ASSERT_TRUE(store_->setValueForKey(kDomain, "a", hvx::Value("x")));
  ASSERT_TRUE(store_->setValueForKey(kDomain, "b", hvx::Value("y")));
  ASSERT_TRUE(store_->setValueForKey(kDomain, "a", std::nullopt));
  // A null Value means the same as std::nullopt here: the key goes away, and no null is stored.
  ASSERT_TRUE(store_->setValueForKey(kDomain, "b", hvx::Value()));
  EXPECT_TRUE(store_->keyList(kDomain, Freshness::Cached).empty());
  EXPECT_TRUE(reopen()->keyList(kDomain, Freshness::Cached).empty());
}

TEST_F(PreferenceStoreTest, SettingWhatIsStoredLeavesTheFileAlone) {
  ASSERT_TRUE(store_->setValueForKey(kDomain, "k", hvx::Value(int64_t{1})));
  // The identity is taken after the first write. A write that replaced the file, even with equal
  // contents, would be expected to change it.
  const platform::PreferenceFileIdentity before = platform::PreferenceFileIdentity::ofPath(fileOf(kDomain));
  ASSERT_TRUE(store_->setValueForKey(kDomain, "k", hvx::Value(int64_t{1})));
  // Removing a key that is not there succeeds and counts as no change. For a domain without a
  // file, the removal below must not create one either.
  ASSERT_TRUE(store_->setValues(kDomain, {}, {"missing"}));
  EXPECT_EQ(platform::PreferenceFileIdentity::ofPath(fileOf(kDomain)), before);
  ASSERT_TRUE(store_->setValueForKey("com.vexlo.untouched", "missing", std::nullopt));
  EXPECT_FALSE(std::filesystem::exists(fileOf("com.vexlo.untouched")));
}

TEST_F(PreferenceStoreTest, SeveralKeysChangeInOneWrite) {
  ASSERT_TRUE(store_->setValues(kDomain, {{"Accounts", hvx::Value(hvx::ValueDictionary{{"u1", hvx::Value("x")}})},
                                          {"EnabledAccounts", hvx::Value(hvx::Value::Array{hvx::Value("u1")})},
                                          {"Old", hvx::Value(true)}},
                                {}));
  // Renamed is reported when the new file takes the old one's place, so this counts file
  // replacements. The hook is set after the first setValues, which is therefore not counted.
  int writes = 0;
  writeHook_ = [&](PreferenceWriteStage stage) {
    if (stage == PreferenceWriteStage::Renamed) ++writes;
    return true;
  };
  // Mixes both ways of removing: "Accounts" through a null value, "EnabledAccounts" and "Old"
  // through the list of keys. With "New" added in the same call, one replacement must take the
  // file from three keys to one.
  ASSERT_TRUE(store_->setValues(kDomain, {{"Accounts", hvx::Value()}, {"New", hvx::Value(int64_t{2})}},
                                {"EnabledAccounts", "Old"}));
  EXPECT_EQ(writes, 1);
  EXPECT_EQ(reopen()->keyList(kDomain, Freshness::Cached), std::vector<std::string>{"New"});
}

TEST_F(PreferenceStoreTest, AValueWithoutXmlFormIsRefusedAndChangesNothing) {
  ASSERT_TRUE(store_->setValueForKey(kDomain, "kept", hvx::Value("old")));
  const std::string before = readText(fileOf(kDomain));
  prefs_test::LogCapture log;
  std::string error;
  // A uid cannot be written as XML, and one such value refuses the whole batch, so the valid
  // change to "kept" must not get through either.
  EXPECT_FALSE(store_->setValues(kDomain, {{"kept", hvx::Value("new")}, {"uid", hvx::Value(hvx::Uid{4})}}, {}, &error));
  EXPECT_FALSE(error.empty());
  EXPECT_TRUE(log.contains("Could not save preference domain com.vexlo.hvx"));
  // The cache must also stay as it was, or this process would see a value that the next one does
  // not find.
  EXPECT_EQ(store_->valueForKey(kDomain, "kept", Freshness::Cached), hvx::Value("old"));
  EXPECT_FALSE(store_->valueForKey(kDomain, "uid", Freshness::Cached));
  EXPECT_EQ(readText(fileOf(kDomain)), before);
}

TEST_F(PreferenceStoreTest, AnUnsafeDomainNameTouchesNoFile) {
  prefs_test::LogCapture log;
  // Joined to the directory, "../escaped" would name escaped.plist one level above prefs(), which
  // is the path checked below. "a/b" would reach into a subdirectory.
  for (const char* domain : {"../escaped", "a/b", "..", ""}) {
    EXPECT_FALSE(store_->setValueForKey(domain, "k", hvx::Value(true))) << domain;
    EXPECT_FALSE(store_->valueForKey(domain, "k", Freshness::CheckDisk)) << domain;
    EXPECT_FALSE(store_->synchronize(domain)) << domain;
  }
  EXPECT_TRUE(log.contains("unsafe name"));
  EXPECT_FALSE(std::filesystem::exists(temp_.path() / "escaped.plist"));
  EXPECT_TRUE(std::filesystem::is_empty(prefs()));
}

// What a file that does not hold a dictionary turns into.
struct CorruptCase {
  const char* what;
  std::string contents;
};

TEST_F(PreferenceStoreTest, AFileThatDoesNotParseIsKeptAsideAndTheDomainReadsEmpty) {
  const CorruptCase cases[] = {
      {"not XML", "garbage \x01\x02"},
      {"cut short", "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>a</key>"},
      {"an array at the top", "<plist version=\"1.0\"><array><true/></array></plist>"},
      {"empty", ""},
  };
  for (const CorruptCase& c : cases) {
    SCOPED_TRACE(c.what);
    // Clears the previous round's copy, so that the comparison below can only match what this
    // round set aside. In the first round there is nothing to remove, which is not an error.
    std::filesystem::remove(prefs() / "com.vexlo.conference.plist.corrupt");
    writeText(fileOf("com.vexlo.conference"), c.contents);
    // A new store has nothing cached, so even a Cached read has to load the damaged file.
    auto store = reopen();
    prefs_test::LogCapture log;
    EXPECT_TRUE(store->allValues("com.vexlo.conference", Freshness::Cached).empty());
    EXPECT_TRUE(log.contains("is not a property-list dictionary"));
    EXPECT_FALSE(std::filesystem::exists(fileOf("com.vexlo.conference")));
    EXPECT_EQ(readText(prefs() / "com.vexlo.conference.plist.corrupt"), c.contents);

    // After the damaged file is out of the way, the domain takes writes again.
    ASSERT_TRUE(store->setValueForKey("com.vexlo.conference", "NotifySMS", hvx::Value(true)));
    EXPECT_EQ(onDisk("com.vexlo.conference", "NotifySMS"), hvx::Value(true));
  }
}

TEST_F(PreferenceStoreTest, AFileThatCannotBeReadIsNeverOverwritten) {
  // A directory where the file should be: it opens but is not a regular file.
  std::filesystem::create_directory(fileOf("com.vexlo.carrier"));
  prefs_test::LogCapture log;
  EXPECT_FALSE(store_->valueForKey("com.vexlo.carrier", "AllowQalmo", Freshness::CheckDisk));
  // Unlike contents that do not parse, a file that cannot be read is neither moved aside nor taken
  // for empty. The write fails too, since it would have to start from contents it could not load.
  EXPECT_FALSE(store_->synchronize("com.vexlo.carrier"));
  EXPECT_FALSE(store_->setValueForKey("com.vexlo.carrier", "AllowQalmo", hvx::Value(false)));
  EXPECT_TRUE(log.contains("Cannot read preference file"));
  EXPECT_TRUE(std::filesystem::is_directory(fileOf("com.vexlo.carrier")));
}

TEST_F(PreferenceStoreTest, AnotherWritersFileIsSeenByCheckedReadsAndAfterSynchronize) {
  ASSERT_TRUE(store_->setValueForKey(kDomain, "DisableOTR", hvx::Value(false)));
  // This write goes through a separate store, so store_ still has false in its cache. The Cached
  // read below returns that false, and the CheckDisk read returns true.
  ASSERT_TRUE(reopen()->setValueForKey(kDomain, "DisableOTR", hvx::Value(true)));  // hvxctl, say

  EXPECT_EQ(store_->valueForKey(kDomain, "DisableOTR", Freshness::Cached), hvx::Value(false));
  EXPECT_EQ(store_->valueForKey(kDomain, "DisableOTR", Freshness::CheckDisk), hvx::Value(true));

  ASSERT_TRUE(reopen()->setValueForKey(kDomain, "DisableOTR", std::nullopt));
  // synchronize picks up the removal, so the Cached read after it no longer finds the key.
  EXPECT_TRUE(store_->synchronize(kDomain));
  EXPECT_FALSE(store_->valueForKey(kDomain, "DisableOTR", Freshness::Cached));
}

TEST_F(PreferenceStoreTest, AWriteStartsFromAnotherWritersNewerFile) {
  ASSERT_TRUE(store_->setValueForKey(kDomain, "mine", hvx::Value(int64_t{1})));
  ASSERT_TRUE(reopen()->setValueForKey(kDomain, "theirs", hvx::Value(int64_t{2})));
  // store_ last saw a file with "mine" alone. Writing that cached dictionary back would drop
  // "theirs", so the write must first load the newer file and then change one key in it.
  ASSERT_TRUE(store_->setValueForKey(kDomain, "mine", hvx::Value(int64_t{3})));
  auto next = reopen();
  EXPECT_EQ(next->valueForKey(kDomain, "mine", Freshness::Cached), hvx::Value(int64_t{3}));
  EXPECT_EQ(next->valueForKey(kDomain, "theirs", Freshness::Cached), hvx::Value(int64_t{2}));
}

TEST_F(PreferenceStoreTest, AWriteThatFailsAtAnyStageLeavesTheOldFile) {
  // Renamed is left out because the new file is already in place by then, and a failure there
  // could not leave the old one.
  const PreferenceWriteStage stages[] = {PreferenceWriteStage::TemporaryCreated,
                                         PreferenceWriteStage::TemporaryPartlyWritten,
                                         PreferenceWriteStage::TemporarySynced};
  ASSERT_TRUE(store_->setValueForKey(kDomain, "k", hvx::Value("old")));
  const std::string before = readText(fileOf(kDomain));
  for (PreferenceWriteStage failing : stages) {
    SCOPED_TRACE(static_cast<int>(failing));
    writeHook_ = [failing](PreferenceWriteStage stage) { return stage != failing; };
    EXPECT_FALSE(store_->setValueForKey(kDomain, "k", hvx::Value("new")));
    // A failed write must leave the cache, the file's bytes and the directory as they were, with
    // no temporary file left behind.
    EXPECT_EQ(store_->valueForKey(kDomain, "k", Freshness::Cached), hvx::Value("old"));
    EXPECT_EQ(readText(fileOf(kDomain)), before);
    EXPECT_FALSE(std::filesystem::exists(prefs() / "com.vexlo.hvx.plist.tmp"));
  }
  writeHook_ = nullptr;
  EXPECT_TRUE(store_->setValueForKey(kDomain, "k", hvx::Value("new")));
  EXPECT_EQ(onDisk(kDomain, "k"), hvx::Value("new"));
}

TEST_F(PreferenceStoreTest, ALeftoverTemporaryFileIsIgnoredAndReplaced) {
  ASSERT_TRUE(store_->setValueForKey(kDomain, "k", hvx::Value("old")));
  // What a crash between writing the temporary file and renaming it leaves behind.
  writeText(prefs() / "com.vexlo.hvx.plist.tmp", "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>k</key><str");
  // The leftover is cut off inside a tag and would not parse. The read must return "old" from the
  // domain file, and the next write must succeed although the temporary name is taken.
  auto next = reopen();
  EXPECT_EQ(next->valueForKey(kDomain, "k", Freshness::Cached), hvx::Value("old"));
  ASSERT_TRUE(next->setValueForKey(kDomain, "k", hvx::Value("new")));
  EXPECT_FALSE(std::filesystem::exists(prefs() / "com.vexlo.hvx.plist.tmp"));
  EXPECT_EQ(onDisk(kDomain, "k"), hvx::Value("new"));
}

TEST_F(PreferenceStoreTest, KeysKeepTheirFileOrder) {
  // "z" is given before "a" so that sorted output would fail. "m", added by a later write, goes to
  // the end.
  ASSERT_TRUE(store_->setValues(kDomain, {{"z", hvx::Value(int64_t{1})}, {"a", hvx::Value(int64_t{2})}}, {}));
  ASSERT_TRUE(store_->setValueForKey(kDomain, "m", hvx::Value(int64_t{3})));
  EXPECT_EQ(reopen()->keyList(kDomain, Freshness::Cached), (std::vector<std::string>{"z", "a", "m"}));
}

// Ownership rule of the override reads.
struct TrustCase {
  // Names the case in a failure's trace.
  const char* what;
  mode_t mode;
  uid_t owner;
  bool honoured;
};

// A file is honoured if its owner is root or the effective user and neither group nor others may
// write it. Only the write bits matter: 0644 & 0022 is 0 and passes, while 0660 & 0022 leaves 0020
// and 0602 & 0022 leaves 0002, so both are refused.
TEST_F(PreferenceStoreTest, OverridesAreHonouredOnlyFromFilesNobodyElseCanWrite) {
  const TrustCase cases[] = {
      {"private, ours", 0600, ::geteuid(), true},
      {"readable by all, ours", 0644, ::geteuid(), true},
      {"owned by root", 0600, 0, true},
      {"group-writable", 0660, ::geteuid(), false},
      {"writable by others", 0602, ::geteuid(), false},
      {"owned by someone else", 0600, 12345, false},
  };
  const std::string domain = "com.vexlo.registration";
  ASSERT_TRUE(store_->setValueForKey(domain, "FakeBadSIM", hvx::Value(true)));
  for (const TrustCase& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.owner != ::geteuid() && c.owner != 0 && ::geteuid() != 0) GTEST_SKIP() << "changing owners needs root";
    ASSERT_EQ(::chown(fileOf(domain).c_str(), c.owner, static_cast<gid_t>(-1)), 0);
    ASSERT_EQ(::chmod(fileOf(domain).c_str(), c.mode), 0);
    prefs_test::LogCapture log;
    std::optional<hvx::Value> value = store_->trustedValueForKey(domain, "FakeBadSIM");
    EXPECT_EQ(value.has_value(), c.honoured);
    // The warning has to appear exactly when the value is withheld, so a refused override never
    // looks like an absent one.
    EXPECT_EQ(log.contains("must not be writable by group or others"), !c.honoured);
    // The plain read does not apply the rule.
    EXPECT_EQ(store_->valueForKey(domain, "FakeBadSIM", Freshness::CheckDisk), hvx::Value(true));
    // Gives the file back its owner and private mode before the next case changes them.
    ASSERT_EQ(::chown(fileOf(domain).c_str(), ::geteuid(), static_cast<gid_t>(-1)), 0);
    ASSERT_EQ(::chmod(fileOf(domain).c_str(), 0600), 0);
  }
}

TEST_F(PreferenceStoreTest, ARefusedOverrideFileIsWarnedAboutOnce) {
  const std::string domain = "com.vexlo.registration";
  ASSERT_TRUE(store_->setValueForKey(domain, "FakeBadSIM", hvx::Value(true)));
  ASSERT_EQ(::chmod(fileOf(domain).c_str(), 0666), 0);
  prefs_test::LogCapture log;
  // All three reads are refused, but the log must hold a single warning.
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(store_->trustedValueForKey(domain, "FakeBadSIM"));
  EXPECT_EQ(log.countContaining("must not be writable by group or others"), 1u);
  EXPECT_FALSE(store_->trustedValueForKey("com.vexlo.absent", "FakeBadSIM")) << "no file: nothing to refuse";
  EXPECT_EQ(log.countContaining("must not be writable by group or others"), 1u);
}

}  // namespace
