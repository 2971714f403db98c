#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/sqlite/SqliteConnection.h"
#include "platform/value/Data.h"
#include "platform/value/ValueDictionary.h"

namespace hvx::pushd {

// The push server's durable state in one SQLite file: its CA, the token table and the stored
// messages. WAL with full synchronisation: a change is on disk when its call returns, so what
// the server answered survives kill -9 (docs/formats.md, "Push service", gives the tables).
// One thread at a time (the server's main queue).
class PushStore {
 public:
  struct TokenRecord {
    hvx::Data token;
    std::optional<hvx::Data> publicKey;  // none for a token the admin interface registered
    hvx::Data certificate;               // empty for a token the admin interface registered
  };

  struct Message {
    int64_t id = 0;  // increasing in order of acceptance; never reused
    hvx::Data token;
    std::string topic;
    hvx::ValueDictionary message;
  };

  // Opens or creates `file` (mode 0600). Null with `error` set when it cannot be opened, is
  // not such a database or was written by a newer layout.
  static std::unique_ptr<PushStore> open(const std::filesystem::path& file, std::string* error);
  ~PushStore();
  PushStore(const PushStore&) = delete;
  PushStore& operator=(const PushStore&) = delete;

  // The CA's Ed25519 seed and DER certificate, none before the first save.
  struct CertificateAuthority {
    hvx::Data seed;
    hvx::Data certificate;
  };
  std::optional<CertificateAuthority> certificateAuthority();
  bool saveCertificateAuthority(const CertificateAuthority& authority);

  std::optional<TokenRecord> tokenForPublicKey(const hvx::Data& publicKey);
  std::optional<TokenRecord> tokenRecord(const hvx::Data& token);
  bool insertToken(const TokenRecord& record);
  std::vector<TokenRecord> tokens();

  // Stores every message in one transaction; their ids in the same order, or none when nothing
  // was stored (an error rolls the whole set back).
  std::optional<std::vector<int64_t>> storeMessages(const std::vector<Message>& messages);
  // The token's messages (of one topic, when given) in order of acceptance.
  std::vector<Message> messagesForToken(const hvx::Data& token, const std::optional<std::string>& topic = std::nullopt);
  std::vector<Message> allMessages();
  int64_t messageCount(const hvx::Data& token);
  // Removes the token's message `id`; false when the token holds no such message.
  bool removeMessage(const hvx::Data& token, int64_t id);

  std::string lastError() const;

 private:
  explicit PushStore(platform::SqliteConnection db) : db_(std::move(db)) {}
  std::vector<Message> readMessages(const char* sql, const hvx::Data* token, const std::optional<std::string>& topic);

  platform::SqliteConnection db_;
};

}  // namespace hvx::pushd
