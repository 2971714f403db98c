// What odd files under its root and a damaged store at rest can make the real halvixd do: empty a
// directory a link points to, leave its directories open to others, lose items at exit, leave its
// sockets behind, or forget the device identifier behind a damaged write-ahead log.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "tests/HVXAgent/entry/HalvixdDaemon.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/PacketPipeRoot.h"
#include "tests/support/TemporaryDirectory.h"

namespace {

namespace fs = std::filesystem;
using hvx::test::HalvixdDaemon;

constexpr const char* kGenerated = "No unique ID found - generating new one ";
constexpr const char* kLoaded = "Loaded unique ID ";

mode_t modeOf(const fs::path& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 0;
}

// The text after `marker` in the first line that has it: the identifier of those log lines.
std::string textAfter(HalvixdDaemon& daemon, const std::string& marker) {
  const std::string line = daemon.waitForLineWith(marker);
  const size_t at = line.find(marker);
  return at == std::string::npos ? std::string() : line.substr(at + marker.size());
}

// The rows of the device identifier's item in the main database file alone (its log unread), or
// none when the file cannot be read.
std::optional<int64_t> identifierRowsInMainFile(const fs::path& database) {
  sqlite3* db = nullptr;
  const std::string uri = "file:" + database.string() + "?immutable=1";
  std::optional<int64_t> found;
  if (sqlite3_open_v2(uri.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr) == SQLITE_OK) {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT count(*) FROM items WHERE service = 'com.vexlo.hvx' AND account = 'LocalDevice'",
                           -1, &statement, nullptr) == SQLITE_OK &&
        sqlite3_step(statement) == SQLITE_ROW) {
      found = sqlite3_column_int64(statement, 0);
    }
    sqlite3_finalize(statement);
  }
  sqlite3_close(db);
  return found;
}

// What a crash between the identifier's write and its copy into the main file leaves (what every
// crash left before writes were copied at once): the identifier's row only in the write-ahead log,
// its index counting the frames. Done with sqlite3 on the stopped daemon's files.
bool moveIdentifierIntoTheLog(const fs::path& database) {
  sqlite3* db = nullptr;
  bool ok = sqlite3_open_v2(database.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK;
  const char* kRow = "service = 'com.vexlo.hvx' AND account = 'LocalDevice'";
  const std::string steps[] = {
      std::string("CREATE TEMP TABLE kept AS SELECT * FROM items WHERE ") + kRow,
      std::string("DELETE FROM items WHERE ") + kRow,
      "PRAGMA wal_checkpoint(TRUNCATE)",
  };
  for (const std::string& step : steps) ok = ok && sqlite3_exec(db, step.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
  ok = ok && sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr) == SQLITE_OK;
  ok = ok && sqlite3_exec(db, "INSERT INTO items SELECT * FROM kept", nullptr, nullptr, nullptr) == SQLITE_OK;
  sqlite3_close(db);
  return ok && identifierRowsInMainFile(database) == 0;
}

// Cuts the file to `size` bytes when it is longer.
void cutTo(const fs::path& file, uintmax_t size) {
  if (fs::exists(file) && fs::file_size(file) > size) fs::resize_file(file, size);
}

std::vector<fs::path> socketsIn(const fs::path& directory) {
  std::vector<fs::path> sockets;
  for (const auto& entry : fs::directory_iterator(directory)) {
    if (entry.is_socket()) sockets.push_back(entry.path());
  }
  return sockets;
}

class UmaskForChildren {
 public:
  explicit UmaskForChildren(mode_t mask) : previous_(::umask(mask)) {}
  ~UmaskForChildren() { ::umask(previous_); }

 private:
  mode_t previous_;
};

// A link at Library/Halvix/delete, there at start or swapped in afterwards: the clean-up, run at
// once through the test hook, refuses it and the directory it points to keeps every file.
TEST(HalvixdStoredFiles, ALinkedToBeDeletedDirectoryKeepsItsTarget) {
  for (const bool linkedAtStart : {true, false}) {
    SCOPED_TRACE(linkedAtStart ? "linked at start" : "linked after start");
    hvx::test::TemporaryDirectory scratch("hvx-files-link");
    ASSERT_FALSE(scratch.path().empty());
    const fs::path root = scratch.path() / "root";
    const fs::path library = root / "Library" / "Halvix";
    const fs::path outside = scratch.path() / "outside";
    fs::create_directories(outside / "nested");
    std::ofstream(outside / "precious.txt") << "keep";
    std::ofstream(outside / "nested" / "precious.txt") << "keep";
    fs::create_directories(library);
    if (linkedAtStart) fs::create_directory_symlink(outside, library / "delete");

    const std::vector<std::string> environment = hvx::test::environmentWith("HALVIX_TEST_HOOKS=1");
    HalvixdDaemon daemon(root, &environment);
    ASSERT_TRUE(daemon.ready()) << daemon.process().output();
    if (!linkedAtStart) {
      fs::remove_all(library / "delete");
      fs::create_directory_symlink(outside, library / "delete");
    }
    std::ofstream(library / "IncomingFiles" / "received.bin") << "incoming";

    const hvx::test::HvxctlRun cleanup = daemon.hvxctl({"clean-up-incoming-files"});
    ASSERT_EQ(cleanup.exitCode, 0) << cleanup.output;
    EXPECT_TRUE(fs::exists(outside / "precious.txt"));
    EXPECT_TRUE(fs::exists(outside / "nested" / "precious.txt"));
    EXPECT_TRUE(fs::is_symlink(library / "delete"));
    EXPECT_FALSE(daemon.waitForLineWith("Refusing to-be-deleted directory " + (library / "delete").string() +
                                        ": it is a symbolic link")
                     .empty())
        << daemon.process().output();
    EXPECT_FALSE(fs::exists(library / "IncomingFiles" / "received.bin")) << "emptied in place instead";
  }
}

// Under a umask of 022 a fresh root still gets both directories 0700, and with nothing to move
// the daemon has nothing to warn about.
TEST(HalvixdStoredFiles, AFreshRootGetsPrivateDirectoriesAndNoMoveWarning) {
  hvx::test::TemporaryDirectory root("hvx-files-fresh");
  ASSERT_FALSE(root.path().empty());
  std::optional<HalvixdDaemon> daemon;
  {
    const UmaskForChildren umask(022);
    daemon.emplace(root.path());
  }
  ASSERT_TRUE(daemon->ready()) << daemon->process().output();
  const fs::path library = root.path() / "Library" / "Halvix";
  EXPECT_EQ(modeOf(library / "IncomingFiles"), 0700u);
  EXPECT_EQ(modeOf(library / "delete"), 0700u);
  EXPECT_EQ(daemon->countLinesWith("Failed to move incoming files"), 0u) << daemon->process().output();
}

// After SIGTERM the credential store's items are all in its main file, with no write-ahead log
// beside it, and run/ holds no socket file; the next start finds the same identifier.
TEST(HalvixdStoredFiles, AnOrderlyExitLeavesTheItemsInTheMainFileAndNoSockets) {
  hvx::test::TemporaryDirectory root("hvx-files-exit");
  ASSERT_FALSE(root.path().empty());
  const fs::path database = root.path() / "state" / "credentials.db";
  std::string identifier;
  {
    HalvixdDaemon daemon(root.path());
    ASSERT_TRUE(daemon.ready()) << daemon.process().output();
    identifier = textAfter(daemon, kGenerated);
    ASSERT_FALSE(identifier.empty()) << daemon.process().output();
    ASSERT_FALSE(socketsIn(root.path() / "run").empty());
    EXPECT_EQ(daemon.stop(), 0) << daemon.process().output();
  }
  EXPECT_FALSE(fs::exists(database.string() + "-wal"));
  EXPECT_EQ(identifierRowsInMainFile(database), 1);
  EXPECT_EQ(socketsIn(root.path() / "run"), std::vector<fs::path>());

  HalvixdDaemon again(root.path());
  ASSERT_TRUE(again.ready()) << again.process().output();
  EXPECT_EQ(textAfter(again, kLoaded), identifier) << again.process().output();
}

// With the identifier in the write-ahead log, a damaged log makes the store say
// it cannot read (with a log line saying why) rather than let the device take a new identifier,
// and leaves the log as it is. Once the log is repaired, the old identifier is back.
TEST(HalvixdStoredFiles, ADamagedWriteAheadLogKeepsTheDeviceIdentifier) {
  hvx::test::TemporaryDirectory root("hvx-files-wal");
  ASSERT_FALSE(root.path().empty());
  const fs::path log = root.path() / "state" / "credentials.db-wal";
  std::string identifier;
  {
    HalvixdDaemon crashing(root.path());
    ASSERT_TRUE(crashing.ready()) << crashing.process().output();
    identifier = textAfter(crashing, kGenerated);
    ASSERT_FALSE(identifier.empty()) << crashing.process().output();
    crashing.kill();
  }
  ASSERT_TRUE(moveIdentifierIntoTheLog(root.path() / "state" / "credentials.db"));
  fs::remove(root.path() / "state" / "credentials.db-shm");  // the log's own damage, not a lost log
  const std::vector<uint8_t> whole = hvx::test::readFile(log);
  ASSERT_GT(whole.size(), 32u) << "the identifier is in the log";
  std::vector<uint8_t> damaged = whole;
  damaged[24] ^= 0xFF;  // the header's checksum
  hvx::test::writeFile(log, damaged);

  {
    HalvixdDaemon daemon(root.path());
    ASSERT_TRUE(daemon.ready()) << daemon.process().output();
    EXPECT_FALSE(daemon.waitForLineWith("damaged write-ahead log: its header does not check").empty())
        << daemon.process().output();
    EXPECT_FALSE(daemon.waitForLineWith("Could not read the unique ID (keychain status -26276)").empty())
        << daemon.process().output();
    EXPECT_EQ(daemon.countLinesWith(kGenerated), 0u) << daemon.process().output();
    EXPECT_EQ(daemon.stop(), 0) << daemon.process().output();
  }
  EXPECT_EQ(hvx::test::readFile(log), damaged) << "kept for repair";

  hvx::test::writeFile(log, whole);
  HalvixdDaemon repaired(root.path());
  ASSERT_TRUE(repaired.ready()) << repaired.process().output();
  EXPECT_EQ(textAfter(repaired, kLoaded), identifier) << repaired.process().output();
}

// SIGKILL right after the identifier's write, then its log left, cut to 100 bytes or deleted: the
// write is in the main file, so the next start loads the same identifier and makes none.
TEST(HalvixdStoredFiles, AKilledDaemonKeepsItsIdentifierWhateverBecomesOfTheLog) {
  struct LogCase {
    const char* name;
    void (*after)(const fs::path& log);
  };
  const LogCase cases[] = {
      {"log left", [](const fs::path&) {}},
      {"log cut to 100 bytes", [](const fs::path& log) { cutTo(log, 100); }},
      {"log deleted", [](const fs::path& log) { fs::remove(log); }},
  };
  for (const LogCase& c : cases) {
    SCOPED_TRACE(c.name);
    hvx::test::TemporaryDirectory root("hvx-files-kill");
    ASSERT_FALSE(root.path().empty());
    const fs::path database = root.path() / "state" / "credentials.db";
    std::string identifier;
    {
      HalvixdDaemon crashing(root.path());
      ASSERT_TRUE(crashing.ready()) << crashing.process().output();
      identifier = textAfter(crashing, kGenerated);
      ASSERT_FALSE(identifier.empty()) << crashing.process().output();
      EXPECT_EQ(crashing.countLinesWith("credential store damaged"), 0u) << "a new device";
      crashing.kill();
    }
    EXPECT_EQ(identifierRowsInMainFile(database), 1);
    c.after(database.string() + "-wal");

    HalvixdDaemon again(root.path());
    ASSERT_TRUE(again.ready()) << again.process().output();
    EXPECT_EQ(textAfter(again, kLoaded), identifier) << again.process().output();
    EXPECT_EQ(again.countLinesWith(kGenerated), 0u) << again.process().output();
  }
}

// SIGKILL during a first start, right after the identifier's write: the start-up's writes are
// synced in the log before their one copy into the main file, so the next start loads the same
// identifier, makes none and finds no damage.
TEST(HalvixdStoredFiles, AKillDuringTheFirstStartKeepsTheIdentifierItStored) {
  hvx::test::TemporaryDirectory root("hvx-files-first");
  ASSERT_FALSE(root.path().empty());
  std::string identifier;
  {
    hvx::test::ChildProcess first({HVX_HALVIXD, "--root", hvx::test::rootWithPacketPipes(root.path()).string()},
                                  hvx::test::ChildProcess::Options{.readErrors = true});
    ASSERT_TRUE(first.started());
    ASSERT_TRUE(first.waitUntil([&] {
      for (const std::string& line : first.lines()) {
        const size_t at = line.find(kGenerated);
        if (at != std::string::npos) identifier = line.substr(at + std::string(kGenerated).size());
      }
      return !identifier.empty();
    })) << first.output();
    first.deliver(SIGKILL);
    first.waitForExit();
    // Whether the kill came before the set-up's checkpoint (the identifier only in the log) or
    // after it, nothing stored may be lost.
    const bool beforeTheCheckpoint = first.countLinesEndingWith(HalvixdDaemon::kSetupComplete) == 0;
    RecordProperty("killed_before_the_set_up_completed", beforeTheCheckpoint ? "yes" : "no");
  }
  HalvixdDaemon again(root.path());
  ASSERT_TRUE(again.ready()) << again.process().output();
  EXPECT_EQ(textAfter(again, kLoaded), identifier) << again.process().output();
  EXPECT_EQ(again.countLinesWith(kGenerated), 0u) << again.process().output();
  EXPECT_EQ(again.countLinesWith("credential store damaged"), 0u) << again.process().output();
}

// The identifier only in the log, as a crash before its copy into the main file leaves it: a whole
// log gives it back; a log cut to 100 bytes or deleted keeps the store closed, says so at start
// and in the state dump, and no new identifier is made.
TEST(HalvixdStoredFiles, ALostLogIsReportedRatherThanReplacedByANewIdentifier) {
  struct LogCase {
    const char* name;
    void (*after)(const fs::path& log);
    bool kept;
  };
  const LogCase cases[] = {
      {"log left", [](const fs::path&) {}, true},
      {"log cut to 100 bytes", [](const fs::path& log) { cutTo(log, 100); }, false},
      {"log deleted", [](const fs::path& log) { fs::remove(log); }, false},
  };
  for (const LogCase& c : cases) {
    SCOPED_TRACE(c.name);
    hvx::test::TemporaryDirectory root("hvx-files-lost");
    ASSERT_FALSE(root.path().empty());
    const fs::path database = root.path() / "state" / "credentials.db";
    std::string identifier;
    {
      HalvixdDaemon crashing(root.path());
      ASSERT_TRUE(crashing.ready()) << crashing.process().output();
      identifier = textAfter(crashing, kGenerated);
      ASSERT_FALSE(identifier.empty()) << crashing.process().output();
      crashing.kill();
    }
    ASSERT_TRUE(moveIdentifierIntoTheLog(database));
    c.after(database.string() + "-wal");

    HalvixdDaemon again(root.path());
    ASSERT_TRUE(again.ready()) << again.process().output();
    if (c.kept) {
      EXPECT_EQ(textAfter(again, kLoaded), identifier) << again.process().output();
    } else {
      EXPECT_FALSE(again.waitForLineWith("the write-ahead log lost committed items").empty())
          << again.process().output();
      EXPECT_FALSE(again.waitForLineWith("Could not read the unique ID").empty()) << again.process().output();
      again.process().deliver(SIGRTMIN + 1);
      EXPECT_FALSE(again.waitForLineWith("Credential store damaged: cannot open the store: ").empty())
          << again.process().output();
    }
    EXPECT_EQ(again.countLinesWith(kGenerated), 0u) << again.process().output();
  }
}

}  // namespace
