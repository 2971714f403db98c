#include "platform/keychain/CredentialStore.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>

#include "platform/keychain/SettableProtectionState.h"
#include "tests/platform/keychain/TemporaryDirectory.h"

using platform::CredentialStore;
using platform::KeychainStatus;
using platform::ProtectionClass;
using platform::SettableProtectionState;
using keychain_test::bytesOf;

namespace {

// Gives each test an open store, plus the means to open another on the same directory and
// protection state.
class CredentialStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(temp_.path().empty());
    store_ = openStore();
    ASSERT_NE(store_, nullptr);
  }

  std::filesystem::path stateDir() const { return temp_.path() / "state"; }

  // Uses EXPECT because ASSERT macros return without a value and cannot be used in a function that
  // returns one. It can therefore return null, and callers must check before they use the result.
  std::shared_ptr<CredentialStore> openStore() {
    std::string error;
    auto store = CredentialStore::open(stateDir(), state_, &error);
    EXPECT_NE(store, nullptr) << error;
    return store;
  }

  // Declared first so that it is destroyed last, after the store that keeps its files in the
  // directory.
  keychain_test::TemporaryDirectory temp_;
  std::shared_ptr<SettableProtectionState> state_ = std::make_shared<SettableProtectionState>();
  std::shared_ptr<CredentialStore> store_;
};

TEST_F(CredentialStoreTest, WrittenValueReadsBackAndReplaces) {
  std::vector<uint8_t> data;
  EXPECT_EQ(store_->get("svc", "acct", std::string("grp"), &data), KeychainStatus::itemNotFound);
  ASSERT_EQ(store_->set("svc", "acct", std::string("grp"), bytesOf("first")), KeychainStatus::success);
  ASSERT_EQ(store_->get("svc", "acct", std::string("grp"), &data), KeychainStatus::success);
  EXPECT_EQ(data, bytesOf("first"));
  // Setting an existing key replaces its value with no removal first; the new value is longer than
  // the old, so a leftover length would show.
  ASSERT_EQ(store_->set("svc", "acct", std::string("grp"), bytesOf("second, longer")), KeychainStatus::success);
  ASSERT_EQ(store_->get("svc", "acct", std::string("grp"), &data), KeychainStatus::success);
  EXPECT_EQ(data, bytesOf("second, longer"));
}

TEST_F(CredentialStoreTest, EmptyAndBinaryValuesRoundTrip) {
  std::vector<uint8_t> binary;
  // Covers all byte values from 0 to 255, so a store that handled values as text and stopped at
  // the zero byte would fail.
  for (int i = 0; i < 256; ++i) binary.push_back(static_cast<uint8_t>(i));
  ASSERT_EQ(store_->set("svc", "empty", std::nullopt, {}), KeychainStatus::success);
  ASSERT_EQ(store_->set("svc", "binary", std::nullopt, binary), KeychainStatus::success);
  // Starts out filled so that the empty result below proves the read cleared the buffer.
  std::vector<uint8_t> data = bytesOf("not replaced");
  ASSERT_EQ(store_->get("svc", "empty", std::nullopt, &data), KeychainStatus::success);
  EXPECT_TRUE(data.empty());
  ASSERT_EQ(store_->get("svc", "binary", std::nullopt, &data), KeychainStatus::success);
  EXPECT_EQ(data, binary);
  EXPECT_EQ(store_->get("svc", "binary", std::nullopt, nullptr), KeychainStatus::success) << "presence test";
}

TEST_F(CredentialStoreTest, ItemsAreKeyedByServiceAccountAndGroup) {
  // Each of the next three items differs from this one in a single part: the group, the account,
  // then the service. If the key left out a part, one write would overwrite another.
  ASSERT_EQ(store_->set("svc", "acct", std::string("g1"), bytesOf("g1")), KeychainStatus::success);
  ASSERT_EQ(store_->set("svc", "acct", std::string("g2"), bytesOf("g2")), KeychainStatus::success);
  ASSERT_EQ(store_->set("svc", "other", std::string("g1"), bytesOf("other")), KeychainStatus::success);
  ASSERT_EQ(store_->set("svc2", "acct", std::string("g1"), bytesOf("svc2")), KeychainStatus::success);
  std::vector<uint8_t> data;
  ASSERT_EQ(store_->get("svc", "acct", std::string("g2"), &data), KeychainStatus::success);
  EXPECT_EQ(data, bytesOf("g2"));
  ASSERT_EQ(store_->get("svc2", "acct", std::string("g1"), &data), KeychainStatus::success);
  EXPECT_EQ(data, bytesOf("svc2"));
  // A named group is matched exactly, with no fall back to the items in g1 or g2.
  EXPECT_EQ(store_->get("svc", "acct", std::string("g3"), &data), KeychainStatus::itemNotFound);
  EXPECT_EQ(store_->get("svc", "acct", std::string(""), &data), KeychainStatus::itemNotFound);
}

TEST_F(CredentialStoreTest, AbsentGroupWritesTheDefaultGroupAndReadsAnyPreferringIt) {
  ASSERT_EQ(store_->set("svc", "acct", std::string("named"), bytesOf("named")), KeychainStatus::success);
  std::vector<uint8_t> data;
  ASSERT_EQ(store_->get("svc", "acct", std::nullopt, &data), KeychainStatus::success);
  EXPECT_EQ(data, bytesOf("named")) << "any group matches when none is asked for";

  // This adds a second item beside the named one and does not overwrite it, so the next read has
  // two candidates to choose from.
  ASSERT_EQ(store_->set("svc", "acct", std::nullopt, bytesOf("default")), KeychainStatus::success);
  ASSERT_EQ(store_->get("svc", "acct", std::nullopt, &data), KeychainStatus::success);
  EXPECT_EQ(data, bytesOf("default")) << "read after write gives what was written";
  ASSERT_EQ(store_->get("svc", "acct", std::string(""), &data), KeychainStatus::success);
  EXPECT_EQ(data, bytesOf("default"));
  ASSERT_EQ(store_->get("svc", "acct", std::string("named"), &data), KeychainStatus::success);
  EXPECT_EQ(data, bytesOf("named")) << "the named group's item is untouched";
}

TEST_F(CredentialStoreTest, RemovalWithoutGroupTakesEveryGroupAndAbsentItemsAreFine) {
  ASSERT_EQ(store_->set("svc", "acct", std::string("g1"), bytesOf("1")), KeychainStatus::success);
  ASSERT_EQ(store_->set("svc", "acct", std::nullopt, bytesOf("2")), KeychainStatus::success);
  ASSERT_EQ(store_->set("svc", "keep", std::nullopt, bytesOf("3")), KeychainStatus::success);

  // Naming the group limits the removal to that one item.
  EXPECT_EQ(store_->remove("svc", "acct", std::string("g1")), KeychainStatus::success);
  EXPECT_EQ(store_->get("svc", "acct", std::string("g1"), nullptr), KeychainStatus::itemNotFound);
  EXPECT_EQ(store_->get("svc", "acct", std::string(""), nullptr), KeychainStatus::success);

  // The g1 item is put back so that the removal without a group has two groups to clear.
  ASSERT_EQ(store_->set("svc", "acct", std::string("g1"), bytesOf("1")), KeychainStatus::success);
  EXPECT_EQ(store_->remove("svc", "acct", std::nullopt), KeychainStatus::success);
  // A read without a group matches items in any group, so one miss here shows that both are gone.
  EXPECT_EQ(store_->get("svc", "acct", std::nullopt, nullptr), KeychainStatus::itemNotFound);
  EXPECT_EQ(store_->get("svc", "keep", std::nullopt, nullptr), KeychainStatus::success);

  EXPECT_EQ(store_->remove("svc", "acct", std::nullopt), KeychainStatus::success) << "nothing left to remove";
}

TEST_F(CredentialStoreTest, RemovingAServiceLeavesOtherServices) {
  ASSERT_EQ(store_->set("dead", "a", std::nullopt, bytesOf("1")), KeychainStatus::success);
  // A class A item in a named group is the hardest one to remove here: it cannot be read while
  // locked, and the call names no group.
  ASSERT_EQ(store_->set("dead", "b", std::string("g"), bytesOf("2"), ProtectionClass::A), KeychainStatus::success);
  ASSERT_EQ(store_->set("live", "a", std::nullopt, bytesOf("3")), KeychainStatus::success);
  state_->lock();  // removal needs no class key
  EXPECT_EQ(store_->removeAllForService("dead"), KeychainStatus::success);
  // Unlocked again so that the reads below turn on whether an item exists and not on its class.
  state_->unlock();
  EXPECT_EQ(store_->get("dead", "a", std::nullopt, nullptr), KeychainStatus::itemNotFound);
  EXPECT_EQ(store_->get("dead", "b", std::nullopt, nullptr), KeychainStatus::itemNotFound);
  EXPECT_EQ(store_->get("live", "a", std::nullopt, nullptr), KeychainStatus::success);
  // A service with no items is a success and not a miss, so callers can repeat a removal.
  EXPECT_EQ(store_->removeAllForService("never-there"), KeychainStatus::success);
}

TEST_F(CredentialStoreTest, ItemsSurviveReopeningTheStore) {
  // One item for each protection class; this one passes no class and gets the default, C.
  ASSERT_EQ(store_->set("svc", "c", std::nullopt, bytesOf("class C")), KeychainStatus::success);
  ASSERT_EQ(store_->set("svc", "a", std::nullopt, bytesOf("class A"), ProtectionClass::A), KeychainStatus::success);
  ASSERT_EQ(store_->set("svc", "d", std::string("g"), bytesOf("class D"), ProtectionClass::D), KeychainStatus::success);
  // Lets go of the store before reopening, so the values below have to come from the directory and
  // not from memory.
  store_.reset();

  auto reopened = openStore();
  ASSERT_NE(reopened, nullptr);
  // The item d was written under group g and is found here because the read asks for no group.
  for (auto [account, value] : {std::pair{"c", "class C"}, {"a", "class A"}, {"d", "class D"}}) {
    std::vector<uint8_t> data;
    ASSERT_EQ(reopened->get("svc", account, std::nullopt, &data), KeychainStatus::success) << account;
    EXPECT_EQ(data, bytesOf(value));
  }
}

TEST_F(CredentialStoreTest, AcknowledgedWriteSurvivesSigkill) {
  // Closed before the fork so that the child does not inherit an open store and has to open its
  // own.
  store_.reset();
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto store = CredentialStore::open(stateDir(), std::make_shared<SettableProtectionState>());
    // The child leaves through _exit so that it runs none of the test program's exit handlers.
    // Codes 3 and 4 tell a failed write from a signal that did not end the process, and appear in
    // the printed status as 768 and 1024.
    if (!store || store->set("svc", "killed", std::nullopt, bytesOf("kept")) != KeychainStatus::success) _exit(3);
    // SIGKILL cannot be caught, so no destructor or close runs after set has returned. Whatever
    // set reported as success must already be in the files.
    raise(SIGKILL);
    _exit(4);
  }
  // A pidfd becomes readable when its process ends, which allows a wait with a time limit; waitpid
  // alone would hang with a stuck child.
  int pidfd = static_cast<int>(syscall(SYS_pidfd_open, child, 0));
  ASSERT_GE(pidfd, 0);
  pollfd waitFor{pidfd, POLLIN, 0};
  ASSERT_EQ(poll(&waitFor, 1, 30000), 1) << "the child did not end within 30 s";
  close(pidfd);
  int status = 0;
  // The child has already ended by now, so this reaps it without blocking and fetches its status.
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "child status " << status;

  // Opening also has to cope with whatever files the killed process left behind.
  auto reopened = openStore();
  ASSERT_NE(reopened, nullptr);
  std::vector<uint8_t> data;
  ASSERT_EQ(reopened->get("svc", "killed", std::nullopt, &data), KeychainStatus::success);
  EXPECT_EQ(data, bytesOf("kept"));
}

TEST_F(CredentialStoreTest, InjectedReadFailureIsNotNotFoundAndIsSpentOnce) {
  ASSERT_EQ(store_->set("svc", "acct", std::nullopt, bytesOf("v")), KeychainStatus::success);
  // The hook makes one read return the given status and is then spent, so it must be set again for
  // each failure.
  store_->failNextRead(KeychainStatus::storeFailure);
  std::vector<uint8_t> data = bytesOf("untouched");
  EXPECT_EQ(store_->get("svc", "acct", std::nullopt, &data), KeychainStatus::storeFailure);
  // A failed read leaves the caller's buffer alone, so old contents must not be taken for a
  // result.
  EXPECT_EQ(data, bytesOf("untouched"));
  EXPECT_EQ(store_->get("svc", "acct", std::nullopt, &data), KeychainStatus::success);

  // Set again for a missing item: the failure has to win over the miss, or a caller would conclude
  // that the credential does not exist.
  store_->failNextRead(KeychainStatus::storeFailure);
  EXPECT_EQ(store_->get("svc", "missing", std::nullopt, &data), KeychainStatus::storeFailure)
      << "a failed read of a missing item is still a failure, not a miss";
  EXPECT_EQ(store_->get("svc", "missing", std::nullopt, &data), KeychainStatus::itemNotFound);
}

TEST_F(CredentialStoreTest, InjectedWriteFailureChangesNothing) {
  ASSERT_EQ(store_->set("svc", "acct", std::nullopt, bytesOf("old")), KeychainStatus::success);
  // The status given to the hook comes back unchanged from the next write, even for a plain number
  // such as -61 cast to the enum.
  store_->failNextWrite(static_cast<KeychainStatus>(-61));
  EXPECT_EQ(store_->set("svc", "acct", std::nullopt, bytesOf("new")), static_cast<KeychainStatus>(-61));
  // Removals count as writes and use up the same hook, which is why it is set before each of the
  // three calls.
  store_->failNextWrite(KeychainStatus::storeFailure);
  EXPECT_EQ(store_->remove("svc", "acct", std::nullopt), KeychainStatus::storeFailure);
  store_->failNextWrite(KeychainStatus::storeFailure);
  EXPECT_EQ(store_->removeAllForService("svc"), KeychainStatus::storeFailure);
  std::vector<uint8_t> data;
  ASSERT_EQ(store_->get("svc", "acct", std::nullopt, &data), KeychainStatus::success) << "reads are not hooked";
  EXPECT_EQ(data, bytesOf("old"));
  EXPECT_EQ(store_->set("svc", "acct", std::nullopt, bytesOf("new")), KeychainStatus::success) << "hook spent";
}

TEST_F(CredentialStoreTest, UpgradingStoreAnswersEveryCallWithItsStatus) {
  ASSERT_EQ(store_->set("svc", "acct", std::nullopt, bytesOf("v")), KeychainStatus::success);
  // While this is on, the upgrade status comes before any lookup, so the existing and the missing
  // item give the same answer.
  store_->setUpgrading(true);
  std::vector<uint8_t> data;
  EXPECT_EQ(store_->get("svc", "acct", std::nullopt, &data), KeychainStatus::storeUpgrading);
  EXPECT_EQ(store_->get("svc", "missing", std::nullopt, &data), KeychainStatus::storeUpgrading);
  EXPECT_EQ(store_->set("svc", "acct", std::nullopt, bytesOf("w")), KeychainStatus::storeUpgrading);
  EXPECT_EQ(store_->remove("svc", "acct", std::nullopt), KeychainStatus::storeUpgrading);
  EXPECT_EQ(store_->removeAllForService("svc"), KeychainStatus::storeUpgrading);
  store_->setUpgrading(false);
  // None of the refused calls may have taken effect: the value is still v, neither replaced by w
  // nor removed.
  ASSERT_EQ(store_->get("svc", "acct", std::nullopt, &data), KeychainStatus::success);
  EXPECT_EQ(data, bytesOf("v"));
}

TEST_F(CredentialStoreTest, EmptyServiceIsABadParameter) {
  EXPECT_EQ(store_->get("", "acct", std::nullopt, nullptr), KeychainStatus::badParameter);
  EXPECT_EQ(store_->set("", "acct", std::nullopt, bytesOf("v")), KeychainStatus::badParameter);
  EXPECT_EQ(store_->remove("", "acct", std::nullopt), KeychainStatus::badParameter);
  EXPECT_EQ(store_->removeAllForService(""), KeychainStatus::badParameter);
  // The number 5 is cast to a class the store does not accept, and the write is refused for that
  // although its names are fine.
  EXPECT_EQ(store_->set("svc", "acct", std::nullopt, bytesOf("v"), static_cast<ProtectionClass>(5)),
            KeychainStatus::badParameter);
}

TEST_F(CredentialStoreTest, NamesWithQuotesAndNulsAreOrdinaryNames) {
  // The length is given because the plain constructor would stop at the zero byte: 12 characters,
  // the zero and the 4 of tail make 17.
  const std::string tricky = std::string("x' OR '1'='1\0tail", 17);
  ASSERT_EQ(store_->set(tricky, tricky, tricky, bytesOf("v")), KeychainStatus::success);
  // This is the same name cut off at the zero byte. A store that treated names as C strings would
  // overwrite the first item with w.
  ASSERT_EQ(store_->set("x' OR '1'='1", "x' OR '1'='1", std::string("x' OR '1'='1"), bytesOf("w")),
            KeychainStatus::success);
  std::vector<uint8_t> data;
  ASSERT_EQ(store_->get(tricky, tricky, tricky, &data), KeychainStatus::success);
  EXPECT_EQ(data, bytesOf("v"));
  // Only an exact match may go. If the quotes were read as part of a query, or the name ended at
  // the zero byte, the second item would be removed too.
  EXPECT_EQ(store_->removeAllForService(tricky), KeychainStatus::success);
  EXPECT_EQ(store_->get("x' OR '1'='1", "x' OR '1'='1", std::nullopt, &data), KeychainStatus::success);
  EXPECT_EQ(data, bytesOf("w"));
}

}  // namespace

namespace {

// A new store is laid out under a temporary name and linked into place whole: what is left in the
// directory is the store (private to its owner) and its key, not the temporary. A temporary that
// a process no longer running left is removed at that build; one of a running process (mid-build)
// is left to it.
TEST(CredentialStoreBuild, ANewStoreIsLinkedInWholeAndAbandonedBuildsAreRemoved) {
  keychain_test::TemporaryDirectory temp;
  ASSERT_FALSE(temp.path().empty());
  const std::filesystem::path dir = temp.path() / "state";
  ASSERT_TRUE(std::filesystem::create_directories(dir));
  const pid_t gone = fork();
  ASSERT_GE(gone, 0);
  if (gone == 0) _exit(0);
  ASSERT_EQ(waitpid(gone, nullptr, 0), gone);
  const std::string db = CredentialStore::kDatabaseFileName;
  const std::string abandoned = db + ".new-" + std::to_string(gone) + "-0";
  const std::string running = db + ".new-" + std::to_string(getppid()) + "-0";
  for (const std::string& name : {abandoned, abandoned + "-wal", running}) {
    keychain_test::writeFile(dir / name, bytesOf("half made"));
  }

  std::string error;
  auto store = CredentialStore::open(dir, std::make_shared<SettableProtectionState>(), &error);
  ASSERT_NE(store, nullptr) << error;
  ASSERT_EQ(store->set("svc", "acct", std::nullopt, bytesOf("value")), KeychainStatus::success);
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) names.insert(entry.path().filename().string());
  EXPECT_EQ(names.count(abandoned) + names.count(abandoned + "-wal"), 0u);
  EXPECT_EQ(names.count(running), 1u);
  for (const std::string& name : names) {
    EXPECT_TRUE(name == running || name.find(".new-") == std::string::npos) << name;
  }
  struct stat st {};
  ASSERT_EQ(::stat((dir / db).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  store.reset();

  auto reopened = CredentialStore::open(dir, std::make_shared<SettableProtectionState>(), &error);
  ASSERT_NE(reopened, nullptr) << error;
  std::vector<uint8_t> data;
  ASSERT_EQ(reopened->get("svc", "acct", std::nullopt, &data), KeychainStatus::success);
  EXPECT_EQ(data, bytesOf("value"));
}

}  // namespace
