// The SQLite wrapper: values bound come back as they went in (an empty text or blob is not
// NULL), a statement that did not prepare refuses everything, a use resets and unbinds a kept
// statement, and a connection that cannot open says why.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/sqlite/SqliteConnection.h"
#include "tests/support/TemporaryDirectory.h"

namespace {

using platform::SqliteConnection;
using platform::SqliteStatement;
using platform::SqliteStatementUse;

// Gives each test a new database file with a one-column table, so row ids and counts start from
// nothing.
class SqliteWrapperTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = SqliteConnection::open(directory_.path() / "values.db", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    ASSERT_TRUE(db_);
    // The column has no declared type, so SQLite applies no conversion and keeps each value in the
    // storage class it was bound with.
    ASSERT_EQ(db_.exec("CREATE TABLE v(x);"), SQLITE_OK);
  }
  // The type and the stored form of what `bind` put into a fresh row.
  std::pair<int, std::string> roundTrip(const std::function<int(SqliteStatement&)>& bind) {
    // Leaves the coming row as the only one, so the first step of the SELECT must land on it.
    db_.exec("DELETE FROM v;");
    SqliteStatement insert = db_.prepare("INSERT INTO v(x) VALUES(?1);");
    EXPECT_EQ(bind(insert), SQLITE_OK);
    EXPECT_EQ(insert.step(), SQLITE_DONE);
    SqliteStatement read = db_.prepare("SELECT x, typeof(x), quote(x) FROM v;");
    EXPECT_EQ(read.step(), SQLITE_ROW);
    // Columns count from 0 while parameters count from 1. quote() renders a value as an SQL
    // literal, which lets text, blobs and NULL be compared as plain strings.
    return {read.columnType(0), read.textColumn(2)};
  }

  hvx::test::TemporaryDirectory directory_{"hvx-sqlite"};
  // Declared after directory_ and so destroyed before it: the connection closes before the
  // directory goes.
  SqliteConnection db_;
};

TEST_F(SqliteWrapperTest, BoundValuesComeBackWithTheirKind) {
  const std::vector<uint8_t> bytes{0x00, 0xFF};
  // An empty vector may have a null data pointer, and sqlite3_bind_blob stores NULL for one; the
  // wrapper has to keep the empty blob distinct from that.
  const std::vector<uint8_t> none;
  struct Case {
    const char* name;
    std::function<int(SqliteStatement&)> bind;
    int type;
    std::string quoted;
  };
  // -9000000000 does not fit in 32 bits, so a narrowed bind would show. In the quoted form an
  // apostrophe is doubled, hence 'it''s'.
  const Case cases[] = {
      {"int64", [](SqliteStatement& s) { return s.bindInt64(1, -9000000000); }, SQLITE_INTEGER, "-9000000000"},
      {"double", [](SqliteStatement& s) { return s.bindDouble(1, 1.5); }, SQLITE_FLOAT, "1.5"},
      {"text", [](SqliteStatement& s) { return s.bindText(1, "it's"); }, SQLITE_TEXT, "'it''s'"},
      {"empty text", [](SqliteStatement& s) { return s.bindText(1, ""); }, SQLITE_TEXT, "''"},
      {"blob", [&](SqliteStatement& s) { return s.bindBlob(1, bytes); }, SQLITE_BLOB, "X'00FF'"},
      {"empty blob", [&](SqliteStatement& s) { return s.bindBlob(1, none); }, SQLITE_BLOB, "X''"},
      {"null", [](SqliteStatement& s) { return s.bindNull(1); }, SQLITE_NULL, "NULL"},
  };
  for (const Case& c : cases) {
    const auto [type, quoted] = roundTrip(c.bind);
    EXPECT_EQ(type, c.type) << c.name;
    EXPECT_EQ(quoted, c.quoted) << c.name;
  }
}

TEST_F(SqliteWrapperTest, ColumnsReadNullAsEmptyAndBlobsWhole) {
  ASSERT_EQ(db_.exec("INSERT INTO v(x) VALUES(NULL), (X'0001FF'), ('a' || char(0) || 'b');"), SQLITE_OK);
  SqliteStatement read = db_.prepare("SELECT x FROM v ORDER BY rowid;");
  ASSERT_EQ(read.step(), SQLITE_ROW);
  EXPECT_TRUE(read.columnIsNull(0));
  EXPECT_EQ(read.textColumn(0), "");
  EXPECT_TRUE(read.blobColumn(0).empty());
  ASSERT_EQ(read.step(), SQLITE_ROW);
  EXPECT_EQ(read.blobColumn(0), (std::vector<uint8_t>{0x00, 0x01, 0xFF}));
  ASSERT_EQ(read.step(), SQLITE_ROW);
  // The length 3 is passed because a plain literal would end at the NUL. textColumn must likewise
  // go by the byte count, or it would return just "a".
  EXPECT_EQ(read.textColumn(0), std::string("a\0b", 3));
  EXPECT_EQ(read.step(), SQLITE_DONE);
}

// A syntax error yields an empty statement, whose calls return an error code or an empty value.
// singleInteger gives absent, which cannot be mistaken for a stored 0.
TEST_F(SqliteWrapperTest, AStatementThatDidNotPrepareRefusesEverything) {
  SqliteStatement broken = db_.prepare("SELECT FROM nowhere;");
  EXPECT_FALSE(broken);
  EXPECT_NE(broken.bindInt64(1, 1), SQLITE_OK);
  EXPECT_NE(broken.bindText(1, "x"), SQLITE_OK);
  EXPECT_EQ(broken.step(), SQLITE_MISUSE);
  EXPECT_EQ(broken.columnCount(), 0);
  EXPECT_TRUE(broken.blobColumn(0).empty());
  broken.reset();  // harmless
  EXPECT_FALSE(db_.singleInteger("SELECT FROM nowhere;"));
  EXPECT_NE(db_.exec("SELECT FROM nowhere;"), SQLITE_OK);
}

TEST_F(SqliteWrapperTest, AUseResetsAndUnbindsTheKeptStatementOnEveryPathOut) {
  ASSERT_EQ(db_.exec("INSERT INTO v(x) VALUES(1), (2);"), SQLITE_OK);
  // The IS NULL branch makes a leftover binding visible: after countOf(1), a parameter still set
  // to 1 would count one row instead of two.
  SqliteStatement kept = db_.prepare("SELECT count(*) FROM v WHERE x = ?1 OR ?1 IS NULL;", true);
  auto countOf = [&](std::optional<int64_t> x) {
    // Its destructor runs after the return value has been computed, so the column is read before
    // the reset. The -1 is no possible count and marks a failed step.
    SqliteStatementUse use(kept);
    if (x) kept.bindInt64(1, *x);
    return kept.step() == SQLITE_ROW ? kept.int64Column(0) : -1;
  };
  EXPECT_EQ(countOf(1), 1);
  // Unbound again: the parameter is NULL, every row counts; reset: it steps from the start.
  EXPECT_EQ(countOf(std::nullopt), 2);
  EXPECT_EQ(countOf(2), 1);
}

TEST_F(SqliteWrapperTest, ConnectionFiguresAndMovesKeepOneOwner) {
  ASSERT_EQ(db_.exec("INSERT INTO v(x) VALUES(1), (2), (3);"), SQLITE_OK);
  // The table is new, so the three rows get the ids 1, 2 and 3.
  EXPECT_EQ(db_.lastInsertRowid(), 3);
  ASSERT_EQ(db_.exec("DELETE FROM v WHERE x > 1;"), SQLITE_OK);
  EXPECT_EQ(db_.changes(), 2);
  EXPECT_EQ(db_.singleText("SELECT 'x';"), "x");
  EXPECT_FALSE(db_.singleText("SELECT 1;"));  // not a text

  SqliteConnection moved = std::move(db_);
  // The moved-from connection is empty and refuses work with an error code; the new owner still
  // sees the one row left by the DELETE.
  EXPECT_FALSE(db_);
  EXPECT_EQ(db_.exec("SELECT 1;"), SQLITE_MISUSE);
  EXPECT_EQ(moved.singleInteger("SELECT count(*) FROM v;"), 1);
}

TEST_F(SqliteWrapperTest, AFileThatCannotOpenGivesAnEmptyConnectionAndTheReason) {
  std::string error;
  SqliteConnection missing =
      SqliteConnection::open(directory_.path() / "absent" / "x.db", SQLITE_OPEN_READWRITE, &error);
  EXPECT_FALSE(missing);
  EXPECT_FALSE(error.empty());
  EXPECT_FALSE(missing.prepare("SELECT 1;"));
}

}  // namespace
