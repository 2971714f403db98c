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

constexpr int kSchemaVersion = 1;

constexpr const char* kCreateSchema =
    "CREATE TABLE IF NOT EXISTS authority("
    " id INTEGER PRIMARY KEY CHECK (id = 1), seed BLOB NOT NULL, certificate BLOB NOT NULL);"
    "CREATE TABLE IF NOT EXISTS tokens("
    " token BLOB PRIMARY KEY, public_key BLOB UNIQUE, certificate BLOB NOT NULL);"
    "CREATE TABLE IF NOT EXISTS messages("
    " id INTEGER PRIMARY KEY AUTOINCREMENT, token BLOB NOT NULL, topic TEXT NOT NULL, message BLOB NOT NULL);"
    "CREATE INDEX IF NOT EXISTS messages_by_token ON messages(token, topic, id);"
    "PRAGMA user_version = 1;";

// One prepared statement, finalised on every path out.
class Statement {
 public:
  Statement(sqlite3* db, const char* sql) {
    if (sqlite3_prepare_v2(db, sql, -1, &s_, nullptr) != SQLITE_OK) s_ = nullptr;
  }
  ~Statement() { sqlite3_finalize(s_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  explicit operator bool() const { return s_ != nullptr; }
  bool bind(int index, const hvx::Data& bytes) {
    if (!s_) return false;
    // An empty blob would bind as NULL.
    if (bytes.empty()) return sqlite3_bind_zeroblob(s_, index, 0) == SQLITE_OK;
    return sqlite3_bind_blob64(s_, index, bytes.data(), bytes.size(), SQLITE_TRANSIENT) == SQLITE_OK;
  }
  bool bind(int index, const std::string& text) {
    return s_ && sqlite3_bind_text64(s_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8) == SQLITE_OK;
  }
  bool bind(int index, int64_t number) { return s_ && sqlite3_bind_int64(s_, index, number) == SQLITE_OK; }
  bool bindNull(int index) { return s_ && sqlite3_bind_null(s_, index) == SQLITE_OK; }
  int step() { return s_ ? sqlite3_step(s_) : SQLITE_ERROR; }
  bool done() { return step() == SQLITE_DONE; }

  hvx::Data blob(int column) const {
    const auto* bytes = static_cast<const uint8_t*>(sqlite3_column_blob(s_, column));
    return bytes ? hvx::Data(bytes, bytes + sqlite3_column_bytes(s_, column)) : hvx::Data();
  }
  bool isNull(int column) const { return sqlite3_column_type(s_, column) == SQLITE_NULL; }
  std::string text(int column) const {
    const unsigned char* chars = sqlite3_column_text(s_, column);
    return chars ? std::string(reinterpret_cast<const char*>(chars), static_cast<size_t>(sqlite3_column_bytes(s_, column)))
                 : std::string();
  }
  int64_t integer(int column) const { return sqlite3_column_int64(s_, column); }

 private:
  sqlite3_stmt* s_ = nullptr;
};

bool exec(sqlite3* db, const char* sql, std::string* error) {
  char* message = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &message) == SQLITE_OK) return true;
  if (error) *error = message ? message : sqlite3_errmsg(db);
  sqlite3_free(message);
  return false;
}

// SQLite would create the file with a wide mode; make it first.
bool createPrivateFile(const std::filesystem::path& file, std::string* error) {
  hvx::UniqueFd fd(::open(file.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) {
    *error = file.string() + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

PushStore::TokenRecord tokenRow(const Statement& s) {
  PushStore::TokenRecord record;
  record.token = s.blob(0);
  if (!s.isNull(1)) record.publicKey = s.blob(1);
  record.certificate = s.blob(2);
  return record;
}

}  // namespace

std::unique_ptr<PushStore> PushStore::open(const std::filesystem::path& file, std::string* error) {
  std::string ignored;
  if (!error) error = &ignored;
  if (!createPrivateFile(file, error)) return nullptr;
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(file.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW,
                           nullptr);
  std::unique_ptr<PushStore> store(new PushStore(raw));
  if (rc != SQLITE_OK) {
    *error = file.string() + ": " + (raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc));
    return nullptr;
  }
  Statement mode(raw, "PRAGMA journal_mode = WAL");
  if (!mode || mode.step() != SQLITE_ROW || mode.text(0) != "wal") {
    *error = file.string() + ": not a usable database: " + sqlite3_errmsg(raw);
    return nullptr;
  }
  if (!exec(raw, "PRAGMA synchronous = FULL", error)) return nullptr;
  Statement version(raw, "PRAGMA user_version");
  if (!version || version.step() != SQLITE_ROW) {
    *error = file.string() + ": not a usable database: " + sqlite3_errmsg(raw);
    return nullptr;
  }
  if (version.integer(0) > kSchemaVersion) {
    *error = file.string() + ": written by a newer version (layout " + std::to_string(version.integer(0)) + ")";
    return nullptr;
  }
  if (version.integer(0) < kSchemaVersion && !exec(raw, kCreateSchema, error)) return nullptr;
  return store;
}

PushStore::~PushStore() { sqlite3_close(db_); }

std::string PushStore::lastError() const { return sqlite3_errmsg(db_); }

std::optional<PushStore::CertificateAuthority> PushStore::certificateAuthority() {
  Statement s(db_, "SELECT seed, certificate FROM authority WHERE id = 1");
  if (s.step() != SQLITE_ROW) return std::nullopt;
  return CertificateAuthority{s.blob(0), s.blob(1)};
}

bool PushStore::saveCertificateAuthority(const CertificateAuthority& authority) {
  Statement s(db_, "INSERT OR REPLACE INTO authority(id, seed, certificate) VALUES(1, ?1, ?2)");
  return s.bind(1, authority.seed) && s.bind(2, authority.certificate) && s.done();
}

std::optional<PushStore::TokenRecord> PushStore::tokenForPublicKey(const hvx::Data& publicKey) {
  Statement s(db_, "SELECT token, public_key, certificate FROM tokens WHERE public_key = ?1");
  if (!s.bind(1, publicKey) || s.step() != SQLITE_ROW) return std::nullopt;
  return tokenRow(s);
}

std::optional<PushStore::TokenRecord> PushStore::tokenRecord(const hvx::Data& token) {
  Statement s(db_, "SELECT token, public_key, certificate FROM tokens WHERE token = ?1");
  if (!s.bind(1, token) || s.step() != SQLITE_ROW) return std::nullopt;
  return tokenRow(s);
}

bool PushStore::insertToken(const TokenRecord& record) {
  Statement s(db_, "INSERT INTO tokens(token, public_key, certificate) VALUES(?1, ?2, ?3)");
  const bool keyBound = record.publicKey ? s.bind(2, *record.publicKey) : s.bindNull(2);
  return s.bind(1, record.token) && keyBound && s.bind(3, record.certificate) && s.done();
}

std::vector<PushStore::TokenRecord> PushStore::tokens() {
  std::vector<TokenRecord> records;
  Statement s(db_, "SELECT token, public_key, certificate FROM tokens ORDER BY rowid");
  while (s.step() == SQLITE_ROW) records.push_back(tokenRow(s));
  return records;
}

std::optional<std::vector<int64_t>> PushStore::storeMessages(const std::vector<Message>& messages) {
  std::vector<int64_t> ids;
  if (messages.empty()) return ids;
  if (!exec(db_, "BEGIN IMMEDIATE", nullptr)) return std::nullopt;
  for (const Message& message : messages) {
    hvx::PlistEncodeResult encoded = hvx::BinaryPlistWriter::encode(hvx::Value(message.message));
    Statement s(db_, "INSERT INTO messages(token, topic, message) VALUES(?1, ?2, ?3)");
    if (!encoded || !s.bind(1, message.token) || !s.bind(2, message.topic) || !s.bind(3, *encoded.bytes) || !s.done()) {
      exec(db_, "ROLLBACK", nullptr);
      return std::nullopt;
    }
    ids.push_back(sqlite3_last_insert_rowid(db_));
  }
  if (!exec(db_, "COMMIT", nullptr)) {
    exec(db_, "ROLLBACK", nullptr);
    return std::nullopt;
  }
  return ids;
}

std::vector<PushStore::Message> PushStore::readMessages(const char* sql, const hvx::Data* token,
                                                        const std::optional<std::string>& topic) {
  std::vector<Message> messages;
  Statement s(db_, sql);
  if (token && !s.bind(1, *token)) return messages;
  if (topic && !s.bind(2, *topic)) return messages;
  while (s.step() == SQLITE_ROW) {
    const hvx::Data bytes = s.blob(3);
    hvx::PlistDecodeResult decoded = hvx::BinaryPlistReader::decode(bytes);
    if (!decoded || !decoded.value->dictionaryValue()) {
      QLWarn("Stored message %d cannot be read and is skipped", s.integer(0));
      continue;
    }
    messages.push_back(Message{s.integer(0), s.blob(1), s.text(2), *decoded.value->dictionaryValue()});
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
  Statement s(db_, "SELECT count(*) FROM messages WHERE token = ?1");
  if (!s.bind(1, token) || s.step() != SQLITE_ROW) return 0;
  return s.integer(0);
}

bool PushStore::removeMessage(const hvx::Data& token, int64_t id) {
  Statement s(db_, "DELETE FROM messages WHERE token = ?1 AND id = ?2");
  return s.bind(1, token) && s.bind(2, id) && s.done() && sqlite3_changes(db_) > 0;
}

}  // namespace hvx::pushd
