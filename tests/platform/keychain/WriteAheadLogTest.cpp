#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/keychain/CredentialStore.h"
#include "platform/keychain/SettableProtectionState.h"
#include "tests/platform/keychain/TemporaryDirectory.h"

using platform::CredentialStore;
using platform::KeychainStatus;
using keychain_test::bytesOf;

namespace {

namespace fs = std::filesystem;

constexpr size_t kLogHeaderBytes = 32;
constexpr size_t kFrameBytes = 24 + 4096;  // frame header and one page of the default size

class WriteAheadLogTest : public ::testing::Test {
 protected:
  fs::path dir() const { return temp_.path() / "state"; }
  fs::path database() const { return dir() / CredentialStore::kDatabaseFileName; }
  fs::path log() const { return database().string() + "-wal"; }

  std::shared_ptr<CredentialStore> open(std::string* error = nullptr) {
    return CredentialStore::open(dir(), std::make_shared<platform::SettableProtectionState>(), error);
  }

  // What a crash right after writing `accounts` (each its own transaction), before their copy into
  // the main file, leaves: the main file and the log as they were while the store was open.
  // Returns the log's bytes.
  std::vector<uint8_t> crashAfterWriting(const std::vector<std::string>& accounts) {
    std::shared_ptr<CredentialStore> store = open();
    EXPECT_NE(store, nullptr);
    if (!store) return {};
    store->holdCheckpoints(true);
    for (const std::string& account : accounts) {
      EXPECT_EQ(store->set("svc", account, std::nullopt, bytesOf("value of " + account)), KeychainStatus::success);
    }
    const std::vector<uint8_t> main = keychain_test::readFile(database());
    const std::vector<uint8_t> wal = keychain_test::readFile(log());
    store.reset();  // a clean close would checkpoint and remove the log: put back what a crash leaves
    keychain_test::writeFile(database(), main);
    keychain_test::writeFile(log(), wal);
    fs::remove(database().string() + "-shm");
    return wal;
  }

  fs::path index() const { return database().string() + "-shm"; }

  struct Files {
    std::vector<uint8_t> main, log, index;
  };
  // The three files as a crash right after writing `accounts`, before their copy into the main
  // file, leaves them (the index too, which outlives the process).
  Files crashKeepingTheIndex(const std::vector<std::string>& accounts) {
    std::shared_ptr<CredentialStore> store = open();
    EXPECT_NE(store, nullptr);
    if (!store) return {};
    store->holdCheckpoints(true);
    for (const std::string& account : accounts) {
      EXPECT_EQ(store->set("svc", account, std::nullopt, bytesOf("value of " + account)), KeychainStatus::success);
    }
    Files files{keychain_test::readFile(database()), keychain_test::readFile(log()), keychain_test::readFile(index())};
    store.reset();
    return files;
  }
  void putBack(const Files& files) {
    keychain_test::writeFile(database(), files.main);
    keychain_test::writeFile(log(), files.log);
    keychain_test::writeFile(index(), files.index);
  }

  keychain_test::TemporaryDirectory temp_;
};

// Each write is in the main file when it returns and the log is empty: a crash that then loses
// the log loses nothing.
TEST_F(WriteAheadLogTest, EveryWriteIsInTheMainFileWhenItReturns) {
  struct Case {
    const char* name;
    KeychainStatus (*write)(CredentialStore& store);
    std::vector<std::string> present;
  };
  const Case cases[] = {
      {"add", [](CredentialStore& s) { return s.set("svc", "new", std::nullopt, bytesOf("v")); }, {"kept", "gone", "new"}},
      {"replace", [](CredentialStore& s) { return s.set("svc", "kept", std::nullopt, bytesOf("w")); }, {"kept", "gone"}},
      {"remove", [](CredentialStore& s) { return s.remove("svc", "gone", std::nullopt); }, {"kept"}},
      {"remove the service", [](CredentialStore& s) { return s.removeAllForService("svc"); }, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir());
    std::shared_ptr<CredentialStore> store = open();
    ASSERT_NE(store, nullptr);
    ASSERT_EQ(store->set("svc", "kept", std::nullopt, bytesOf("value")), KeychainStatus::success);
    ASSERT_EQ(store->set("svc", "gone", std::nullopt, bytesOf("value")), KeychainStatus::success);
    ASSERT_EQ(c.write(*store), KeychainStatus::success);
    EXPECT_EQ(fs::file_size(log()), 0u);
    const std::vector<uint8_t> main = keychain_test::readFile(database());
    store.reset();
    keychain_test::writeFile(database(), main);  // the main file alone, as a crash that lost the log leaves it
    fs::remove(log());
    fs::remove(index());

    std::string error;
    store = open(&error);
    ASSERT_NE(store, nullptr) << error;
    int64_t count = -1;
    EXPECT_EQ(store->countItems(&count), KeychainStatus::success);
    EXPECT_EQ(count, static_cast<int64_t>(c.present.size()));
    for (const std::string& account : c.present) {
      EXPECT_EQ(store->get("svc", account, std::nullopt, nullptr), KeychainStatus::success) << account;
    }
  }
}

// The log's index outlives a crash and counts the committed frames: a log deleted or cut short
// afterwards keeps the store closed rather than let its items silently vanish. Removing the
// index gives them up; the whole log opens with every item.
TEST_F(WriteAheadLogTest, ALogLostAfterACrashKeepsTheStoreClosed) {
  struct Case {
    const char* name;
    void (*lose)(const fs::path& log);
    const char* reason;
  };
  const Case cases[] = {
      {"deleted", [](const fs::path& log) { fs::remove(log); }, "and the log is missing"},
      {"cut to 100 bytes", [](const fs::path& log) { fs::resize_file(log, 100); }, "and the log holds 0 (100 bytes)"},
      {"cut to its first frame",
       [](const fs::path& log) { fs::resize_file(log, kLogHeaderBytes + kFrameBytes); },
       "and the log holds 1 ("},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir());
    const Files files = crashKeepingTheIndex({"first", "second", "third"});
    ASSERT_GT(files.log.size(), kLogHeaderBytes + 3 * kFrameBytes);
    putBack(files);
    c.lose(log());
    const bool logLeft = fs::exists(log());
    const std::vector<uint8_t> left = logLeft ? keychain_test::readFile(log()) : std::vector<uint8_t>();

    std::string error;
    EXPECT_EQ(open(&error), nullptr);
    EXPECT_NE(error.find("the write-ahead log lost committed items"), std::string::npos) << error;
    EXPECT_NE(error.find(c.reason), std::string::npos) << error;
    EXPECT_EQ(fs::exists(log()), logLeft);
    if (logLeft) {
      EXPECT_EQ(keychain_test::readFile(log()), left) << "left for repair";
    }
    EXPECT_EQ(keychain_test::readFile(index()), files.index);

    fs::remove(index());
    EXPECT_NE(open(&error), nullptr) << error;
  }

  fs::remove_all(dir());
  putBack(crashKeepingTheIndex({"first", "second"}));
  std::string error;
  std::shared_ptr<CredentialStore> store = open(&error);
  ASSERT_NE(store, nullptr) << error;
  EXPECT_EQ(store->get("svc", "first", std::nullopt, nullptr), KeychainStatus::success);
  EXPECT_EQ(store->get("svc", "second", std::nullopt, nullptr), KeychainStatus::success);
}

// Damage SQLite would read past without a word, losing committed items: the store refuses to
// open, says why, and leaves the log as it is for repair.
TEST_F(WriteAheadLogTest, DamageThatWouldDropCommittedItemsKeepsTheStoreClosed) {
  struct Case {
    const char* name;
    void (*damage)(std::vector<uint8_t>& log);
    const char* reason;
  };
  const Case cases[] = {
      {"the header's checksum", [](std::vector<uint8_t>& log) { log[24] ^= 0x01; }, "its header does not check"},
      {"the header's magic", [](std::vector<uint8_t>& log) { log[0] ^= 0xFF; }, "its header does not check"},
      {"shorter than a header", [](std::vector<uint8_t>& log) { log.resize(20); }, "shorter than its header"},
      {"a page of the first frame",
       [](std::vector<uint8_t>& log) { log[kLogHeaderBytes + 24 + 100] ^= 0x01; },
       "frame 1 does not check, yet frame"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir());
    std::vector<uint8_t> wal = crashAfterWriting({"first", "second", "third"});
    ASSERT_GT(wal.size(), kLogHeaderBytes + 3 * kFrameBytes);
    c.damage(wal);
    keychain_test::writeFile(log(), wal);

    std::string error;
    EXPECT_EQ(open(&error), nullptr);
    EXPECT_NE(error.find("damaged write-ahead log: " + std::string(c.reason)), std::string::npos) << error;
    EXPECT_EQ(keychain_test::readFile(log()), wal) << "left for repair";
  }
}

// What a crash legitimately leaves: an empty log, or the last transaction cut off part-way.
// SQLite drops only what was never committed, and the store opens.
TEST_F(WriteAheadLogTest, WhatACrashLeavesOpens) {
  std::vector<uint8_t> wal = crashAfterWriting({"first", "second", "third"});
  wal.resize(wal.size() - kFrameBytes / 2);
  keychain_test::writeFile(log(), wal);
  std::string error;
  std::shared_ptr<CredentialStore> store = open(&error);
  ASSERT_NE(store, nullptr) << error;
  EXPECT_EQ(store->get("svc", "first", std::nullopt, nullptr), KeychainStatus::success);
  EXPECT_EQ(store->get("svc", "second", std::nullopt, nullptr), KeychainStatus::success);
  EXPECT_EQ(store->get("svc", "third", std::nullopt, nullptr), KeychainStatus::itemNotFound) << "its commit was cut";
  store.reset();

  keychain_test::writeFile(log(), {});
  store = open(&error);
  ASSERT_NE(store, nullptr) << error;
  EXPECT_EQ(store->get("svc", "second", std::nullopt, nullptr), KeychainStatus::success);
}

// An open store keeps SQLite's hold (a record lock) on the index, which tells another process
// opening the store that it is not the first, so that it does not reset the index under this one.
// Record locks belong to the process: a descriptor of the index that the store opened and closed
// itself would drop them.
TEST_F(WriteAheadLogTest, AnOpenStoreKeepsItsHoldOnTheIndexForOtherProcesses) {
  putBack(crashKeepingTheIndex({"left"}));  // leftover files, whose modes the store narrows
  std::shared_ptr<CredentialStore> store = open();
  ASSERT_NE(store, nullptr);
  ASSERT_EQ(store->set("svc", "item", std::nullopt, bytesOf("value")), KeychainStatus::success);
  ASSERT_TRUE(fs::exists(index()));
  const pid_t child = ::fork();
  if (child == 0) {
    const int fd = ::open(index().c_str(), O_RDWR | O_CLOEXEC);
    struct flock probe {};
    probe.l_type = F_WRLCK;
    probe.l_whence = SEEK_SET;  // the whole file
    ::_exit(fd >= 0 && ::fcntl(fd, F_GETLK, &probe) == 0 && probe.l_type != F_UNLCK ? 0 : 1);
  }
  ASSERT_GT(child, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "no lock held on the index of the open store";
}

// Closing folds the log into the main file and removes it; the store opens its database again
// for the next call.
TEST_F(WriteAheadLogTest, CloseCheckpointsAndTheNextCallOpensAgain) {
  std::shared_ptr<CredentialStore> store = open();
  ASSERT_NE(store, nullptr);
  ASSERT_EQ(store->set("svc", "kept", std::nullopt, bytesOf("value")), KeychainStatus::success);
  ASSERT_TRUE(fs::exists(log()));
  store->close();
  EXPECT_FALSE(fs::exists(log()));
  std::vector<uint8_t> value;
  EXPECT_EQ(store->get("svc", "kept", std::nullopt, &value), KeychainStatus::success);
  EXPECT_EQ(value, bytesOf("value"));
  EXPECT_EQ(store->set("svc", "later", std::nullopt, bytesOf("more")), KeychainStatus::success);
}

}  // namespace

// While checkpoints are deferred every write is committed in the log, so a crash keeps it; the
// deferral's end copies the burst into the main file, and writes after it checkpoint again.
TEST_F(WriteAheadLogTest, DeferredWritesAreInTheLogAndReachTheMainFileWhenTheDeferralEnds) {
  const std::vector<std::string> burst = {"unique-id", "key-pair", "identity"};
  {
    std::shared_ptr<CredentialStore> store = open();
    ASSERT_NE(store, nullptr);
    store->deferCheckpoints(true);
    for (const std::string& account : burst) {
      ASSERT_EQ(store->set("svc", account, std::nullopt, bytesOf("value of " + account)), KeychainStatus::success);
    }
    ASSERT_EQ(store->remove("svc", "identity", std::nullopt), KeychainStatus::success);
    EXPECT_GT(fs::file_size(log()), 0u) << "a deferred write checkpointed";
    // What a crash now leaves: the main file without the burst, the log with it.
    const std::vector<uint8_t> main = keychain_test::readFile(database());
    const std::vector<uint8_t> wal = keychain_test::readFile(log());
    store.reset();
    keychain_test::writeFile(database(), main);
    keychain_test::writeFile(log(), wal);
    fs::remove(index());
  }
  {
    std::string error;
    std::shared_ptr<CredentialStore> store = open(&error);
    ASSERT_NE(store, nullptr) << error;
    std::vector<uint8_t> value;
    EXPECT_EQ(store->get("svc", "unique-id", std::nullopt, &value), KeychainStatus::success);
    EXPECT_EQ(value, bytesOf("value of unique-id"));
    EXPECT_EQ(store->get("svc", "key-pair", std::nullopt, nullptr), KeychainStatus::success);
    EXPECT_EQ(store->get("svc", "identity", std::nullopt, nullptr), KeychainStatus::itemNotFound);
  }
  fs::remove_all(dir());
  {
    std::shared_ptr<CredentialStore> store = open();
    ASSERT_NE(store, nullptr);
    store->deferCheckpoints(true);
    for (const std::string& account : burst) {
      ASSERT_EQ(store->set("svc", account, std::nullopt, bytesOf("value of " + account)), KeychainStatus::success);
    }
    store->deferCheckpoints(false);
    EXPECT_EQ(fs::file_size(log()), 0u) << "the deferral's end left the burst in the log";
    ASSERT_EQ(store->set("svc", "later", std::nullopt, bytesOf("v")), KeychainStatus::success);
    EXPECT_EQ(fs::file_size(log()), 0u) << "a write after the deferral was left in the log";
    // The main file alone, as a crash that lost the log leaves it, holds every item.
    const std::vector<uint8_t> main = keychain_test::readFile(database());
    store.reset();
    keychain_test::writeFile(database(), main);
    fs::remove(log());
    fs::remove(index());
  }
  std::string error;
  std::shared_ptr<CredentialStore> store = open(&error);
  ASSERT_NE(store, nullptr) << error;
  int64_t count = -1;
  EXPECT_EQ(store->countItems(&count), KeychainStatus::success);
  EXPECT_EQ(count, 4);
}
