/*
 * Keeps the push server's lasting state in one SQLite file: the certificate authority, the issued
 * tokens and the messages that await acknowledgement. open prepares the file, the journal and the
 * tables, and a store exists only if each of those steps worked. Message bodies are saved as
 * binary property lists and decoded again by readMessages. Failures come back as false, nullopt or
 * an empty result, with lastError giving SQLite's text. The connection is opened without a lock of
 * its own, so calls must not overlap.
 */
#include "tools/hvx-pushd/PushStore.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstring>

#include "platform/base/UniqueFd.h"
#include "platform/log/QLLog.h"
#include "platform/plist/BinaryPlistReader.h"
#include "platform/plist/BinaryPlistWriter.h"

namespace hvx::pushd {
namespace {

// Must match the user_version that kCreateSchema sets, as open compares the two.
constexpr int kSchemaVersion = 1;

// The version is set last and the tables are made only if missing, so a creation that was cut
// short still reads as version 0 and is run again. AUTOINCREMENT keeps the ID of a removed message
// from being given out again, so a late acknowledgement cannot hit a newer message.
constexpr const char* kCreateSchema =
    "CREATE TABLE IF NOT EXISTS authority("
    " id INTEGER PRIMARY KEY CHECK (id = 1), seed BLOB NOT NULL, certificate BLOB NOT NULL);"
    "CREATE TABLE IF NOT EXISTS tokens("
    " token BLOB PRIMARY KEY, public_key BLOB UNIQUE, certificate BLOB NOT NULL);"
    "CREATE TABLE IF NOT EXISTS messages("
    " id INTEGER PRIMARY KEY AUTOINCREMENT, token BLOB NOT NULL, topic TEXT NOT NULL, message BLOB NOT NULL);"
    "CREATE INDEX IF NOT EXISTS messages_by_token ON messages(token, topic, id);"
    "PRAGMA user_version = 1;";

using platform::SqliteStatement;

// Binds that report success; a statement that did not prepare refuses them all.
bool bindValue(SqliteStatement& s, int index, const hvx::Data& bytes) { return s.bindBlob(index, bytes) == SQLITE_OK; }
bool bindValue(SqliteStatement& s, int index, const std::string& text) { return s.bindText(index, text) == SQLITE_OK; }
bool bindValue(SqliteStatement& s, int index, int64_t number) { return s.bindInt64(index, number) == SQLITE_OK; }
// A statement that returns no rows ends with SQLITE_DONE; a broken constraint or a full disk gives
// another code and counts as failure.
bool done(SqliteStatement& s) { return s.step() == SQLITE_DONE; }

// SQLite would create the file with a wide mode; make it first.
bool createPrivateFile(const std::filesystem::path& file, std::string* error) {
  // The mode keeps other users from reading the authority's seed. It applies only when the file is
  // created; an existing file keeps its mode and its contents. A symbolic link as the last part of
  // the path makes the call fail.
  hvx::UniqueFd fd(::open(file.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) {
    *error = file.string() + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

// Expects the columns token, public_key, certificate in that order. A NULL key stays unset, which
// is how tokens registered by the admin are told apart.
PushStore::TokenRecord tokenRow(const SqliteStatement& s) {
  PushStore::TokenRecord record;
  record.token = s.blobColumn(0);
  if (!s.columnIsNull(1)) record.publicKey = s.blobColumn(1);
  record.certificate = s.blobColumn(2);
  return record;
}

}  // namespace

std::unique_ptr<PushStore> PushStore::open(const std::filesystem::path& file, std::string* error) {
  std::string ignored;
  // Lets the code below write through `error` without testing it each time.
  if (!error) error = &ignored;
  if (!createPrivateFile(file, error)) return nullptr;
  std::string reason;
  // SQLITE_OPEN_CREATE is left out because the file exists by now.
  platform::SqliteConnection db =
      platform::SqliteConnection::open(file, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW, &reason);
  if (!db) {
    *error = file.string() + ": " + reason;
    return nullptr;
  }
  std::optional<std::string> mode = db.singleText("PRAGMA journal_mode = WAL");
  if (!mode || *mode != "wal") {
    *error = file.string() + ": not a usable database: " + db.errorMessage();
    return nullptr;
  }
  // With a write-ahead log, FULL syncs at each commit. At a lower setting a power cut could undo a
  // commit whose send was already accepted.
  if (db.exec("PRAGMA synchronous = FULL", error) != SQLITE_OK) return nullptr;
  std::optional<int64_t> version = db.singleInteger("PRAGMA user_version");
  if (!version) {
    *error = file.string() + ": not a usable database: " + db.errorMessage();
    return nullptr;
  }
  // A later layout is turned away before anything is written to its tables.
  if (*version > kSchemaVersion) {
    *error = file.string() + ": written by a newer version (layout " + std::to_string(*version) + ")";
    return nullptr;
  }
  // A new file reports version 0 and gets the tables; a file at version 1 skips this step.
  if (*version < kSchemaVersion && db.exec(kCreateSchema, error) != SQLITE_OK) return nullptr;
  return std::unique_ptr<PushStore>(new PushStore(std::move(db)));
}

PushStore::~PushStore() = default;

std::string PushStore::lastError() const { return db_.errorMessage(); }

std::optional<PushStore::CertificateAuthority> PushStore::certificateAuthority() {
  SqliteStatement s = db_.prepare("SELECT seed, certificate FROM authority WHERE id = 1");
  if (s.step() != SQLITE_ROW) return std::nullopt;
  return CertificateAuthority{s.blobColumn(0), s.blobColumn(1)};
}

bool PushStore::saveCertificateAuthority(const CertificateAuthority& authority) {
  // The fixed ID 1 means that saving again replaces the single row.
  SqliteStatement s = db_.prepare("INSERT OR REPLACE INTO authority(id, seed, certificate) VALUES(1, ?1, ?2)");
  return bindValue(s, 1, authority.seed) && bindValue(s, 2, authority.certificate) && done(s);
}

std::optional<PushStore::TokenRecord> PushStore::tokenForPublicKey(const hvx::Data& publicKey) {
  SqliteStatement s = db_.prepare("SELECT token, public_key, certificate FROM tokens WHERE public_key = ?1");
  if (!bindValue(s, 1, publicKey) || s.step() != SQLITE_ROW) return std::nullopt;
  return tokenRow(s);
}

std::optional<PushStore::TokenRecord> PushStore::tokenRecord(const hvx::Data& token) {
  SqliteStatement s = db_.prepare("SELECT token, public_key, certificate FROM tokens WHERE token = ?1");
  if (!bindValue(s, 1, token) || s.step() != SQLITE_ROW) return std::nullopt;
  return tokenRow(s);
}

// A token or key that is already present breaks a constraint and gives false; the old row stays.
// SQLite does not treat NULLs as equal in a UNIQUE column, so many tokens may go without a key.
bool PushStore::insertToken(const TokenRecord& record) {
  SqliteStatement s = db_.prepare("INSERT INTO tokens(token, public_key, certificate) VALUES(?1, ?2, ?3)");
  const bool keyBound = record.publicKey ? bindValue(s, 2, *record.publicKey) : s.bindNull(2) == SQLITE_OK;
  return bindValue(s, 1, record.token) && keyBound && bindValue(s, 3, record.certificate) && done(s);
}

std::vector<PushStore::TokenRecord> PushStore::tokens() {
  std::vector<TokenRecord> records;
  SqliteStatement s = db_.prepare("SELECT token, public_key, certificate FROM tokens ORDER BY rowid");
  while (s.step() == SQLITE_ROW) records.push_back(tokenRow(s));
  return records;
}

// Stores the batch in one transaction and returns one ID per message, in the order given. An empty
// batch succeeds without touching the database.
std::optional<std::vector<int64_t>> PushStore::storeMessages(const std::vector<Message>& messages) {
  std::vector<int64_t> ids;
  if (messages.empty()) return ids;
  // IMMEDIATE takes the write lock at the start, so a busy database fails here and not halfway
  // through the batch.
  if (db_.exec("BEGIN IMMEDIATE") != SQLITE_OK) return std::nullopt;
  for (const Message& message : messages) {
    hvx::PlistEncodeResult encoded = hvx::BinaryPlistWriter::encode(hvx::Value(message.message));
    SqliteStatement s = db_.prepare("INSERT INTO messages(token, topic, message) VALUES(?1, ?2, ?3)");
    if (!encoded || !bindValue(s, 1, message.token) || !bindValue(s, 2, message.topic) || !bindValue(s, 3, *encoded.bytes) || !done(s)) {
      // Also takes back the messages of this batch that were already inserted.
      db_.exec("ROLLBACK");
      return std::nullopt;
    }
    // Must be read before the next insert changes it.
    ids.push_back(db_.lastInsertRowid());
  }
  if (db_.exec("COMMIT") != SQLITE_OK) {
    // A failed commit can leave the transaction open, and the next BEGIN would then fail.
    db_.exec("ROLLBACK");
    return std::nullopt;
  }
  return ids;
}

// The query must select id, token, topic and message in this order, with the token as ?1 and the
// topic as ?2.
std::vector<PushStore::Message> PushStore::readMessages(const char* sql, const hvx::Data* token,
                                                        const std::optional<std::string>& topic) {
  std::vector<Message> messages;
  SqliteStatement s = db_.prepare(sql);
  if (token && !bindValue(s, 1, *token)) return messages;
  if (topic && !bindValue(s, 2, *topic)) return messages;
  while (s.step() == SQLITE_ROW) {
    const hvx::Data bytes = s.blobColumn(3);
    hvx::PlistDecodeResult decoded = hvx::BinaryPlistReader::decode(bytes);
    // One unreadable row does not hide the others. It stays in the table, so messageCount still
    // includes it.
    if (!decoded || !decoded.value->dictionaryValue()) {
      QLWarn("Stored message %d cannot be read and is skipped", s.int64Column(0));
      continue;
    }
    messages.push_back(Message{s.int64Column(0), s.blobColumn(1), s.textColumn(2), *decoded.value->dictionaryValue()});
  }
  return messages;
}

std::vector<PushStore::Message> PushStore::messagesForToken(const hvx::Data& token,
                                                            const std::optional<std::string>& topic) {
  if (topic) {
    return readMessages("SELECT id, token, topic, message FROM messages WHERE token = ?1 AND topic = ?2 ORDER BY id",
                        &token, topic);
  }
  return readMessages("SELECT id, token, topic, message FROM messages WHERE token = ?1 ORDER BY id", &token,
                      std::nullopt);
}

std::vector<PushStore::Message> PushStore::allMessages() {
  return readMessages("SELECT id, token, topic, message FROM messages ORDER BY id", nullptr, std::nullopt);
}

int64_t PushStore::messageCount(const hvx::Data& token) {
  SqliteStatement s = db_.prepare("SELECT count(*) FROM messages WHERE token = ?1");
  if (!bindValue(s, 1, token) || s.step() != SQLITE_ROW) return 0;
  return s.int64Column(0);
}

// Deleting nothing is no error to SQLite, so the change count decides: it is 0 for an unknown ID,
// a repeated one, or a message of another token.
bool PushStore::removeMessage(const hvx::Data& token, int64_t id) {
  SqliteStatement s = db_.prepare("DELETE FROM messages WHERE token = ?1 AND id = ?2");
  return bindValue(s, 1, token) && bindValue(s, 2, id) && done(s) && db_.changes() > 0;
}

}  // namespace hvx::pushd
