#include <gtest/gtest.h>
#include <sys/stat.h>

#include "platform/hashpersistence/HVXMessageHashStore.h"
#include "platform/runtime/TestEngine.h"
#include "tests/support/TemporaryDirectory.h"

namespace {

using hvx::test::bytesOf;

class MessageHashStore : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(directory.path().empty());
    engine.setWallClock(800000000.0);
  }
  std::shared_ptr<HVXMessageHashStore> open() { return HVXMessageHashStore::open(file()); }
  std::filesystem::path file() const { return directory.path() / "state" / "message-hashes.db"; }

  platform::TestEngine engine;
  hvx::test::TemporaryDirectory directory{"hvx-hashes"};
};

TEST_F(MessageHashStore, AnAddedHashIsFoundAgainAfterAReopen) {
  {
    auto store = open();
    EXPECT_FALSE(store->containsMessageHash(bytesOf("one")));
    EXPECT_TRUE(store->addMessageHash(bytesOf("one")));
    EXPECT_TRUE(store->containsMessageHash(bytesOf("one")));
    EXPECT_FALSE(store->containsMessageHash(bytesOf("two")));
  }
  auto reopened = open();
  EXPECT_TRUE(reopened->containsMessageHash(bytesOf("one")));
  EXPECT_FALSE(reopened->containsMessageHash(bytesOf("two")));
  struct stat st {};
  ASSERT_EQ(::stat(file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(MessageHashStore, HashesAgeOutAfterThirtyDaysUnlessSeenAgain) {
  auto store = open();
  ASSERT_TRUE(store->addMessageHash(bytesOf("old")));
  ASSERT_TRUE(store->addMessageHash(bytesOf("refreshed")));
  engine.setWallClock(800000000.0 + 20 * 86400.0);
  store->updateCreationDateForHash(bytesOf("refreshed"));
  store->updateCreationDateForHash(bytesOf("never added"));
  engine.setWallClock(800000000.0 + 30 * 86400.0 + 1);
  EXPECT_FALSE(store->containsMessageHash(bytesOf("old")));
  EXPECT_TRUE(store->containsMessageHash(bytesOf("refreshed")));
  EXPECT_FALSE(store->containsMessageHash(bytesOf("never added")));
  // The next add prunes what aged out; a reopen does too.
  ASSERT_TRUE(store->addMessageHash(bytesOf("new")));
  EXPECT_EQ(store->count(), 2);
}

TEST_F(MessageHashStore, EmptyHashesAreNeitherAddedNorFound) {
  auto store = open();
  EXPECT_FALSE(store->addMessageHash({}));
  EXPECT_FALSE(store->containsMessageHash({}));
  EXPECT_EQ(store->count(), 0);
}

TEST_F(MessageHashStore, AnUnusableFileLeavesAStoreThatHoldsNothing) {
  std::filesystem::create_directories(file().parent_path());
  hvx::test::writeFile(file(), bytesOf("this is not a database file, only some text of some length"));
  auto store = open();
  ASSERT_TRUE(store);
  EXPECT_FALSE(store->addMessageHash(bytesOf("one")));
  EXPECT_FALSE(store->containsMessageHash(bytesOf("one")));
  EXPECT_EQ(store->count(), std::nullopt);
}

}  // namespace
