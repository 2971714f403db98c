/*
 * Follows personal keys between memory and the single item in the credential store: the delayed
 * save, the write at exit, deletion when none are left, and loading after a restart, a read error
 * or the first unlock. Time moves only when a test advances the engine, so the five-second delay
 * can be checked on both sides. The item maps tokens to keys and holds no device IDs, so finding a
 * loaded key by device relies on the account registry. The last suite compares the text of the
 * state dump.
 */
#include <filesystem>

#include "platform/process/Process.h"

#include "tests/HVXAgent/encryption/keys/PublicKeyStorageFixture.h"

namespace hvx::keys_test {
namespace {

class PersonalKeys : public PublicKeyStorageFixture {
 protected:
  // Passing no device leaves it to the storage to ask the registry for one.
  void storePersonal(const std::string& key, const std::string& token, std::optional<std::string> device) {
    storage->storePersonalPublicKeyForTokenUniqueID(bytes(key), bytes(token), device);
  }
};

TEST_F(PersonalKeys, ASaveComesFiveSecondsAfterTheLastChange) {
  storePersonal("key-1", "token-1", "DEVICE-1");
  engine.advance(3.0);
  storePersonal("key-2", "token-2", "DEVICE-2");
  // The second change at 3.0 s moves the save from 5.0 to 8.0 s. At 7.9 s nothing is written,
  // though the first change alone would have been due; at 8.1 s both keys are there.
  engine.advance(4.9);
  EXPECT_FALSE(storedItem()) << "written before the quiet period ended";
  EXPECT_TRUE(storage->hasPendingSave());
  engine.advance(0.2);
  EXPECT_EQ(storedItem(), (encryption::PersonalKeyMap{{bytes("token-1"), bytes("key-1")},
                                                      {bytes("token-2"), bytes("key-2")}}));
  EXPECT_FALSE(storage->hasPendingSave());
}

TEST_F(PersonalKeys, PersonalKeysSavedByOneRunAreReadByTheNext) {
  // Needed for the lookup after the restart, when the device index has to be rebuilt from the
  // tokens in the item.
  accounts->devices[bytes("token-1")] = "DEVICE-1";
  storePersonal("key-1", "token-1", "DEVICE-1");
  engine.advance(5.0);
  restart();
  EXPECT_EQ(storage->personalPublicKeyForUniqueID("DEVICE-1"), bytes("key-1"));
  EXPECT_TRUE(storage->isLoaded());
}

TEST_F(PersonalKeys, APendingSaveIsWrittenAtExit) {
  storePersonal("key-1", "token-1", "DEVICE-1");
  engine.runReady();
  int status = -2;
  // The hook receives the exit code in place of ending the test process, and -2 shows if it was
  // not called. It refers to a local variable, so it is removed right after use.
  platform::Process::setExitHookForTesting([&status](int code) { status = code; });
  platform::Process::exit(0);
  platform::Process::setExitHookForTesting({});
  EXPECT_EQ(status, 0);
  EXPECT_EQ(storedItem(), (encryption::PersonalKeyMap{{bytes("token-1"), bytes("key-1")}}));
}

TEST_F(PersonalKeys, TheItemIsDeletedWhenNoPersonalKeyIsLeft) {
  storePersonal("key-1", "token-1", "DEVICE-1");
  engine.advance(5.0);
  ASSERT_TRUE(storedItem());
  storage->clearCache();
  // Clearing also arms the delayed save. With no keys left, that save deletes the item instead of
  // writing an empty one.
  engine.advance(5.0);
  EXPECT_FALSE(storedItem());
  // A clear is not undone by the stored keys: nothing comes back.
  EXPECT_FALSE(storage->personalPublicKeyForUniqueID("DEVICE-1"));
}

TEST_F(PersonalKeys, ANewTokenOfAKnownDeviceTakesItsIndexAndTheOldKeyStays) {
  storePersonal("key-old", "token-old", "DEVICE-1");
  storePersonal("key-new", "token-new", "DEVICE-1");
  EXPECT_EQ(storage->personalPublicKeyForUniqueID("DEVICE-1"), bytes("key-new"));
  engine.advance(5.0);
  // The device now leads to the new token, but both tokens keep their keys in the item.
  EXPECT_EQ(storedItem()->size(), 2u);
  // An empty key removes the token's key and the device's entry.
  storePersonal("", "token-new", "DEVICE-1");
  // The device does not fall back to key-old when its newer token is removed.
  EXPECT_FALSE(storage->personalPublicKeyForUniqueID("DEVICE-1"));
}

TEST_F(PersonalKeys, WithoutAUniqueIDTheRegistryNamesTheDeviceOrNothingIsStored) {
  accounts->devices[bytes("known")] = "DEVICE-K";
  storePersonal("key-k", "known", std::nullopt);
  storePersonal("key-u", "unknown", std::nullopt);
  // An empty token is refused even though a device is named, so the item below holds only the key
  // of the known token.
  storePersonal("key-e", "", "DEVICE-E");
  EXPECT_EQ(storage->personalPublicKeyForUniqueID("DEVICE-K"), bytes("key-k"));
  engine.advance(5.0);
  EXPECT_EQ(storedItem(), (encryption::PersonalKeyMap{{bytes("known"), bytes("key-k")}}));
}

TEST_F(PersonalKeys, AReadErrorLeavesTheKeysUnloadedAndTheItemUntouched) {
  // Puts a key into the item first, so that there is something a careless save could replace.
  writeItem({{bytes("token-1"), bytes("stored")}});
  // The store cannot open without its sealing key: every read is an error, not "not found".
  platform::SharedCredentialStore::install(nullptr);
  std::filesystem::remove(root_.path() / "state" / "credentials.key");
  storePersonal("key-2", "token-2", "DEVICE-2");
  EXPECT_FALSE(storage->isLoaded());
  engine.advance(5.0);
  // The save did come due and was refused. Memory holds only key-2 at this point, and writing it
  // would have dropped token-1.
  EXPECT_TRUE(log->containsText("not saving over them"));
  std::filesystem::path database = root_.path() / "state" / "credentials.db";
  EXPECT_TRUE(std::filesystem::exists(database));
}

TEST_F(PersonalKeys, AMissingItemReadsAsEmpty) {
  EXPECT_FALSE(storage->personalPublicKeyForUniqueID("DEVICE-1"));
  // A missing item counts as a successful load of nothing, unlike a read error, which leaves the
  // storage unloaded.
  EXPECT_TRUE(storage->isLoaded());
}

// A device that has not been unlocked since it started.
class PersonalKeysBeforeFirstUnlock : public PersonalKeys {
 protected:
  bool unlockedAtStart() const override { return false; }
};

TEST_F(PersonalKeysBeforeFirstUnlock, NothingIsReadOrWrittenUntilTheFirstUnlockThenMemoryWins) {
  writeItem({{bytes("token-1"), bytes("stored-1")}, {bytes("token-2"), bytes("stored-2")}});
  accounts->devices[bytes("token-1")] = "DEVICE-1";
  accounts->devices[bytes("token-2")] = "DEVICE-2";
  // token-2 now has one key in memory and another in the item, the conflict that the load after
  // the unlock must settle.
  storePersonal("memory-2", "token-2", "DEVICE-2");
  EXPECT_FALSE(storage->isLoaded());
  engine.advance(5.0);
  EXPECT_TRUE(log->containsText("We need a keychain migration, not saving anything"));
  EXPECT_EQ(storedItem()->at(bytes("token-2")), bytes("stored-2")) << "written before the first unlock";

  monitor->firstUnlock();
  engine.runReady();  // the monitor's callback re-arms the skipped save
  EXPECT_TRUE(storage->hasPendingSave());
  engine.advance(5.0);
  // The result is a union: token-1 comes from the item, and token-2 keeps the newer key from
  // memory.
  EXPECT_EQ(storedItem(), (encryption::PersonalKeyMap{{bytes("token-1"), bytes("stored-1")},
                                                      {bytes("token-2"), bytes("memory-2")}}));
  EXPECT_EQ(storage->personalPublicKeyForUniqueID("DEVICE-1"), bytes("stored-1"));
  EXPECT_EQ(storage->personalPublicKeyForUniqueID("DEVICE-2"), bytes("memory-2"));
}

class StateDump : public PublicKeyStorageFixture {
 protected:
  std::vector<std::string> dumpLines() {
    // Cleared first so that the lines returned come from this dump and not from earlier calls.
    log->clear();
    storage->logState();
    std::vector<std::string> lines;
    for (const LogRecord& record : log->records()) {
      // Picks a single category of the structured log, so a record that went elsewhere does not
      // appear in the comparison.
      if (record.toStructuredLog && record.category == "Warning") lines.push_back(record.text);
    }
    return lines;
  }
};

TEST_F(StateDump, AnEmptyStorePrintsTheHeadingsAndSeparators) {
  EXPECT_EQ(dumpLines(), (std::vector<std::string>{"====== Public Key Cache:", "", "====== Personal Key Cache:", "",
                                                   "====== Unique ID to Token Map:", "====== Done"}));
}

TEST_F(StateDump, EntriesPersonalKeysAndTheIndexArePrintedTruncated) {
  storePeerKey("key-0123456789abcdef", "tok");
  storage->storePersonalPublicKeyForTokenUniqueID(bytes("pk"), bytes("ptok"), std::string("DEVICE-1"));
  // The long key has 20 bytes and shows its first two, 6b65 for "ke"; the values of 2 to 4 bytes
  // show only their length. A blank line ends each entry and another ends the section, hence two
  // after the one peer entry.
  EXPECT_EQ(dumpLines(),
            (std::vector<std::string>{
                "====== Public Key Cache:",
                "   Service: com.vexlo.torvik  (mailto:me@example.com-mailto:peer@example.com-com.vexlo.torvik",
                "       URI: mailto:peer@example.com",
                "      From: mailto:me@example.com",
                "      Token: <3 bytes>    Key: <20 bytes: 6b65...>",
                "",
                "",
                "====== Personal Key Cache:",
                "   Token: <4 bytes>    Key: <2 bytes>",
                "",
                "====== Unique ID to Token Map:",
                "   Unique ID: DEVICE-1    Token: <4 bytes>",
                "====== Done",
            }));
}

}  // namespace
}  // namespace hvx::keys_test
