/*
 * Checks what CredentialStore leaves on disk and how it answers when those files are damaged,
 * exchanged or missing. The fixture opens a store in a temporary directory; a test then inspects
 * the files, or alters them behind the store's back and reads or opens again. Damage to a single
 * row has to show as storeFailure for that item, while a cut key, a key missing beside stored
 * items or an unusable database has to make open return null with a reason. Tests that change the
 * key file or the database as a whole release store_ first, so that the next open meets the
 * change.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>

#include "platform/keychain/CredentialStore.h"
#include "platform/keychain/KeychainDiagnostics.h"
#include "platform/keychain/SettableProtectionState.h"
#include "tests/platform/keychain/TemporaryDirectory.h"

using platform::CredentialStore;
using platform::KeychainStatus;
using platform::ProtectionClass;
using platform::SettableProtectionState;
using keychain_test::bytesOf;

namespace {

// Long and distinctive enough that finding it in a file can't be a chance match with encrypted
// bytes.
const std::string kSecret = "hvx-canary-7c1e-secret-value";

// Writes two digits per byte, high half first: 'v' is 0x76 and becomes "76". The digits argument
// sets the letter case. Reading the text as unsigned char keeps bytes from 0x80 up from giving a
// negative index.
std::string hexOf(const std::string& text, const char* digits) {
  std::string hex;
  for (unsigned char c : text) {
    hex.push_back(digits[c >> 4]);
    hex.push_back(digits[c & 15]);
  }
  return hex;
}

// Compares raw bytes, so zero bytes in a file don't end the search. An empty needle would match in
// any file that isn't empty.
bool contains(const std::vector<uint8_t>& haystack, const std::string& needle) {
  return std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end()) != haystack.end();
}

class StoredFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store_ = open();
    ASSERT_NE(store_, nullptr);
  }

  std::filesystem::path dir() const { return temp_.path() / "state"; }
  std::filesystem::path databasePath() const { return dir() / CredentialStore::kDatabaseFileName; }
  std::filesystem::path keyPath() const { return dir() / CredentialStore::kKeyFileName; }

  // In store_ = open() the new store opens before the old one is released, so tests call
  // store_.reset() first when they want a real reopening.
  std::shared_ptr<CredentialStore> open(std::string* error = nullptr) {
    return CredentialStore::open(dir(), std::make_shared<SettableProtectionState>(), error);
  }

  // Runs SQL on the database file from outside the store, as damage or an attacker would.
  void tamper(const std::string& sql) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(databasePath().c_str(), &db), SQLITE_OK);
    char* message = nullptr;
    int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message);
    // The message is null when the SQL succeeds, and a std::string must not be built from null. It
    // is copied here because the next line frees it, and the connection is closed before the
    // assertion can return.
    std::string text = message ? message : "";
    sqlite3_free(message);
    sqlite3_close(db);
    ASSERT_EQ(rc, SQLITE_OK) << text;
  }

  // Covers whatever lies in the directory at the time of the call, so what it checks depends on
  // whether the store is open and its WAL files exist.
  void scanFor(const std::string& needle) {
    for (const auto& entry : std::filesystem::directory_iterator(dir())) {
      std::vector<uint8_t> bytes = keychain_test::readFile(entry.path());
      EXPECT_FALSE(contains(bytes, needle)) << entry.path() << " holds " << needle;
    }
  }

  keychain_test::TemporaryDirectory temp_;
  std::shared_ptr<CredentialStore> store_;
};

TEST_F(StoredFilesTest, EveryFileIsPrivate) {
  ASSERT_EQ(store_->set("svc", "acct", std::nullopt, bytesOf("v")), KeychainStatus::success);
  struct stat st {};
  ASSERT_EQ(stat(dir().c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries, leaving the permissions to
  // compare.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  int files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir())) {
    ASSERT_EQ(stat(entry.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << entry.path();
    ++files;
  }
  // Counted while the store is still open, because a clean close folds the WAL into the database
  // and removes it.
  EXPECT_GE(files, 3) << "database, its WAL files and the key";
  EXPECT_TRUE(std::filesystem::exists(databasePath().string() + "-wal"));
}

TEST_F(StoredFilesTest, WideModesLeftBehindAreNarrowedAtOpen) {
  ASSERT_EQ(store_->set("svc", "acct", std::nullopt, bytesOf("v")), KeychainStatus::success);
  store_.reset();
  // Opens the files to reading by group and others while the store is closed, so only the next
  // open can bring them back to 0600.
  for (const auto& entry : std::filesystem::directory_iterator(dir())) chmod(entry.path().c_str(), 0644);
  store_ = open();
  ASSERT_NE(store_, nullptr);
  struct stat st {};
  for (const auto& entry : std::filesystem::directory_iterator(dir())) {
    ASSERT_EQ(stat(entry.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << entry.path();
  }
}

TEST_F(StoredFilesTest, NoFileHoldsASecretInTheClear) {
  std::vector<std::string> diagnostics;
  platform::setKeychainDiagnosticSink([&](const std::string& line) { diagnostics.push_back(line); });
  // The secret is also looked for as hex in both letter cases, since hex text in a file would give
  // it away just as well.
  const std::string secretHexLower = hexOf(kSecret, "0123456789abcdef");
  const std::string secretHexUpper = hexOf(kSecret, "0123456789ABCDEF");
  for (ProtectionClass c : {ProtectionClass::A, ProtectionClass::C, ProtectionClass::D}) {
    std::string account = "acct-" + std::to_string(static_cast<int>(c));
    ASSERT_EQ(store_->set("svc", account, std::nullopt, bytesOf(kSecret), c), KeychainStatus::success);
    // Stores the hex text as a value of its own, under a group, so the hex searches have something
    // real to find if values were written unencrypted.
    ASSERT_EQ(store_->set("svc", account + "-hex", std::string("grp"), bytesOf(secretHexLower), c),
              KeychainStatus::success);
  }
  // A rewrite and a removal can leave old content behind in the WAL or in freed database space, so
  // the scans have to follow them.
  ASSERT_EQ(store_->set("svc", "acct-1", std::nullopt, bytesOf(kSecret + " rewritten")), KeychainStatus::success);
  ASSERT_EQ(store_->remove("svc", "acct-2", std::nullopt), KeychainStatus::success);
  // The first scan sees the WAL while the store is open; the one after the close sees what was
  // folded into the database.
  for (const std::string& needle : {kSecret, secretHexLower, secretHexUpper}) scanFor(needle);

  store_.reset();  // closing folds the WAL into the database
  for (const std::string& needle : {kSecret, secretHexLower, secretHexUpper}) scanFor(needle);
  platform::setKeychainDiagnosticSink(nullptr);
  for (const std::string& line : diagnostics) EXPECT_EQ(line.find(kSecret), std::string::npos) << line;
}

// Damage to a stored row: every case must read as a store failure, never as a missing item and
// never as data.
struct TamperCase {
  const char* name;
  const char* sql;
  const char* readAccount;  // the item read afterwards
  // Cases that give three values leave this null, and the test then reads without naming a group.
  const char* readGroup = nullptr;  // its access group; null: any
};

// GoogleTest finds this by argument lookup and prints the case's name; without it a failure would
// show the raw bytes of the struct.
void PrintTo(const TamperCase& c, std::ostream* os) { *os << c.name; }

class DamagedRows : public StoredFilesTest, public ::testing::WithParamInterface<TamperCase> {};

TEST_P(DamagedRows, ReadAsStoreFailure) {
  const TamperCase& c = GetParam();
  // The victim is class A so that the cases that change only its stored class really differ from
  // what was written. The second item gives the move and swap cases a place to put the victim's
  // value.
  ASSERT_EQ(store_->set("svc", "victim", std::nullopt, bytesOf(kSecret), ProtectionClass::A), KeychainStatus::success);
  ASSERT_EQ(store_->set("svc", "other", std::nullopt, bytesOf("other value")), KeychainStatus::success);
  // The store stays open during the change, so the following read has to notice what is in the
  // database now.
  tamper(c.sql);
  std::optional<std::string> group;
  if (c.readGroup) group = c.readGroup;
  // Filled beforehand so that a failed get which cleared the buffer or wrote part of a value into
  // it would be noticed.
  std::vector<uint8_t> data = bytesOf("untouched");
  EXPECT_EQ(store_->get("svc", c.readAccount, group, &data), KeychainStatus::storeFailure);
  EXPECT_EQ(data, bytesOf("untouched"));
  // The write has to succeed without a readable old value, otherwise a damaged item would block
  // its account for good.
  EXPECT_EQ(store_->set("svc", c.readAccount, group, bytesOf("repaired")), KeychainStatus::success)
      << "a damaged item can be overwritten";
  ASSERT_EQ(store_->get("svc", c.readAccount, group, &data), KeychainStatus::success);
  EXPECT_EQ(data, bytesOf("repaired"));
}

// SQLite's substr counts from 1, so the first case keeps bytes 1 to 13, replaces byte 14 and
// appends the rest from 15. Its CASE writes 00, or 01 where the byte already was 00, so the byte
// changes whatever it held. The moved, copied and swapped cases leave the sealed value intact and
// fail only because it sits under another account or group than it was written for. The copy into
// 'g2' names its group for the read, since the undamaged original has the same account. The names
// become test names, so they must be unique and hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, DamagedRows,
    ::testing::Values(
        TamperCase{"flipped_ciphertext_byte",
                   "UPDATE items SET sealed = substr(sealed, 1, 13) ||"
                   " CASE WHEN substr(sealed, 14, 1) = x'00' THEN x'01' ELSE x'00' END || substr(sealed, 15)"
                   " WHERE account = 'victim'",
                   "victim"},
        TamperCase{"flipped_tag_byte",
                   "UPDATE items SET sealed = substr(sealed, 1, length(sealed) - 1) ||"
                   " CASE WHEN substr(sealed, -1) = x'00' THEN x'01' ELSE x'00' END WHERE account = 'victim'",
                   "victim"},
        TamperCase{"truncated_value", "UPDATE items SET sealed = substr(sealed, 1, 10) WHERE account = 'victim'",
                   "victim"},
        TamperCase{"empty_value", "UPDATE items SET sealed = x'' WHERE account = 'victim'", "victim"},
        TamperCase{"unknown_version", "UPDATE items SET sealed = x'02' || substr(sealed, 2) WHERE account = 'victim'",
                   "victim"},
        TamperCase{"class_out_of_range", "UPDATE items SET protection_class = 7 WHERE account = 'victim'", "victim"},
        TamperCase{"class_downgraded", "UPDATE items SET protection_class = 2 WHERE account = 'victim'", "victim"},
        TamperCase{"class_as_text", "UPDATE items SET protection_class = 'one' WHERE account = 'victim'", "victim"},
        TamperCase{"value_as_text", "UPDATE items SET sealed = 'plain text' WHERE account = 'victim'", "victim"},
        TamperCase{"moved_to_another_account",
                   "DELETE FROM items WHERE account = 'other'; UPDATE items SET account = 'other' WHERE account = 'victim'",
                   "other"},
        TamperCase{"copied_to_another_account",
                   "INSERT INTO items SELECT service, 'victim2', access_group, protection_class, sealed FROM items"
                   " WHERE account = 'victim'",
                   "victim2"},
        TamperCase{"copied_to_another_group",
                   "INSERT INTO items SELECT service, account, 'g2', protection_class, sealed FROM items"
                   " WHERE account = 'victim'",
                   "victim", "g2"},
        TamperCase{"values_swapped",
                   "UPDATE items SET sealed = (SELECT sealed FROM items WHERE account = 'victim'),"
                   " protection_class = 1 WHERE account = 'other'",
                   "other"}),
    [](const auto& testInfo) { return std::string(testInfo.param.name); });

TEST_F(StoredFilesTest, TruncatedKeyFileRefusesToOpenRatherThanReportingMisses) {
  ASSERT_EQ(store_->set("svc", "acct", std::nullopt, bytesOf(kSecret)), KeychainStatus::success);
  store_.reset();
  std::vector<uint8_t> key = keychain_test::readFile(keyPath());
  // Pins the full length at 40 bytes, so that the 20 written below are known to be a cut key.
  ASSERT_EQ(key.size(), 40u);
  key.resize(20);
  keychain_test::writeFile(keyPath(), key);
  std::string error;
  EXPECT_EQ(open(&error), nullptr);
  EXPECT_NE(error.find("not a key file"), std::string::npos) << error;
  EXPECT_EQ(keychain_test::readFile(keyPath()).size(), 20u) << "the damaged key is left for repair, not replaced";
}

TEST_F(StoredFilesTest, KeyOfAnotherStoreOpensNoItem) {
  ASSERT_EQ(store_->set("svc", "acct", std::nullopt, bytesOf(kSecret)), KeychainStatus::success);
  store_.reset();
  keychain_test::TemporaryDirectory other;
  // Opening a store in the other directory is enough to create a key file there; the store itself
  // isn't kept.
  ASSERT_NE(CredentialStore::open(other.path()), nullptr);
  std::filesystem::copy_file(other.path() / CredentialStore::kKeyFileName, keyPath(),
                             std::filesystem::copy_options::overwrite_existing);
  store_ = open();
  // The foreign key is well formed, so opening succeeds and the mismatch shows only when an item
  // is read.
  ASSERT_NE(store_, nullptr);
  std::vector<uint8_t> data;
  EXPECT_EQ(store_->get("svc", "acct", std::nullopt, &data), KeychainStatus::storeFailure);
  EXPECT_TRUE(data.empty());
}

TEST_F(StoredFilesTest, MissingKeyWithStoredItemsRefusesToOpen) {
  ASSERT_EQ(store_->set("svc", "acct", std::nullopt, bytesOf("v")), KeychainStatus::success);
  store_.reset();
  std::filesystem::remove(keyPath());
  std::string error;
  EXPECT_EQ(open(&error), nullptr);
  // The reason gives the number of stored items, 1 here for the single set above.
  EXPECT_NE(error.find("missing while 1 items are stored"), std::string::npos) << error;
  EXPECT_FALSE(std::filesystem::exists(keyPath())) << "no new key that would orphan the items";
}

TEST_F(StoredFilesTest, MissingKeyWithAnEmptyDatabaseMakesANewKey) {
  // The key exists as soon as SetUp has opened the store, before any item is written.
  std::vector<uint8_t> firstKey = keychain_test::readFile(keyPath());
  store_.reset();
  std::filesystem::remove(keyPath());
  store_ = open();
  ASSERT_NE(store_, nullptr);
  std::vector<uint8_t> secondKey = keychain_test::readFile(keyPath());
  ASSERT_EQ(secondKey.size(), 40u);
  // With no items stored, nothing depends on the lost key, so a new one may take its place. Equal
  // bytes would mean that the key is fixed rather than made afresh.
  EXPECT_NE(firstKey, secondKey);
  EXPECT_EQ(store_->set("svc", "acct", std::nullopt, bytesOf("v")), KeychainStatus::success);
}

TEST_F(StoredFilesTest, DatabaseThatIsNotADatabaseRefusesToOpen) {
  store_.reset();
  // The WAL and its index go too, so SQLite has nothing left from the old database to combine with
  // the new file. Removing a file that doesn't exist is no error here.
  for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(databasePath().string() + suffix);
  // These 4096 bytes lack the header that SQLite expects at the start of a database file.
  keychain_test::writeFile(databasePath(), bytesOf(std::string(4096, 'x')));
  std::string error;
  EXPECT_EQ(open(&error), nullptr);
  EXPECT_FALSE(error.empty());
}

TEST_F(StoredFilesTest, DatabaseOfANewerLayoutRefusesToOpen) {
  store_.reset();
  // SQLite keeps user_version in the database file for the application's own use; 2 has to be
  // higher than the layout this store knows.
  tamper("PRAGMA user_version = 2");
  std::string error;
  EXPECT_EQ(open(&error), nullptr);
  EXPECT_NE(error.find("newer"), std::string::npos) << error;
}

TEST_F(StoredFilesTest, MissingTableIsAFailureNotACrash) {
  store_.reset();
  tamper("DROP TABLE items");
  std::string error;
  // Creating an empty table instead would turn lost items into plain misses, so open has to
  // refuse.
  EXPECT_EQ(open(&error), nullptr);
  EXPECT_FALSE(error.empty());
}

}  // namespace
