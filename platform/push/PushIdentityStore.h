#pragma once

#include <memory>
#include <mutex>
#include <optional>

#include "platform/crypto/KeyRef.h"
#include "platform/value/Data.h"

namespace platform {

// What the push connection keeps of its identity: the device's Ed25519 key (made at the first
// start) and the token and certificate of the last welcome.
class PushIdentityStore {
 public:
  enum class Status { found, notFound, unavailable };

  struct TokenRecord {
    hvx::Data token;
    hvx::Data certificate;  // DER, issued by the server's CA for the key and the token
    bool operator==(const TokenRecord&) const = default;
  };

  virtual ~PushIdentityStore() = default;

  // Found: the key in `key`. NotFound: none was ever saved (a new one may be made). Unavailable:
  // the store cannot tell (a new key would lose the token: try again later).
  virtual Status loadKey(hvx::crypto::KeyRef* key) = 0;
  virtual bool saveKey(const hvx::crypto::KeyRef& key) = 0;
  virtual Status loadTokenRecord(TokenRecord* record) = 0;
  virtual bool saveTokenRecord(const TokenRecord& record) = 0;
};

// The daemon's store: two items of the credential store in class D (readable before the first
// unlock, so pushes arrive then too), service "com.vexlo.vps" (docs/formats.md, "Push
// connection"). Any thread.
class CredentialPushIdentityStore : public PushIdentityStore {
 public:
  static constexpr const char* kService = "com.vexlo.vps";
  static constexpr const char* kKeyAccount = "identity-key";
  static constexpr const char* kTokenAccount = "push-token";

  Status loadKey(hvx::crypto::KeyRef* key) override;
  bool saveKey(const hvx::crypto::KeyRef& key) override;
  Status loadTokenRecord(TokenRecord* record) override;
  bool saveTokenRecord(const TokenRecord& record) override;
};

// A store in memory, for tests and the fuzz target. `failing` makes every call unavailable or
// false. Any thread.
class MemoryPushIdentityStore : public PushIdentityStore {
 public:
  Status loadKey(hvx::crypto::KeyRef* key) override;
  bool saveKey(const hvx::crypto::KeyRef& key) override;
  Status loadTokenRecord(TokenRecord* record) override;
  bool saveTokenRecord(const TokenRecord& record) override;

  void setFailing(bool failing);
  std::optional<TokenRecord> tokenRecord() const;
  hvx::crypto::KeyRef key() const;

 private:
  mutable std::mutex mutex_;
  bool failing_ = false;
  hvx::crypto::KeyRef key_;
  std::optional<TokenRecord> record_;
};

}  // namespace platform
