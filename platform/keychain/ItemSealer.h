#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/keychain/KeyFile.h"
#include "platform/keychain/ProtectionClass.h"

namespace platform {

// Seals item values with AES-256-GCM under the store's key. A sealed value is
//   version (1 byte, 1) | nonce (12 random bytes, fresh per value) | ciphertext | tag (16 bytes)
// and its additional data binds the item's service, account, access group and protection class,
// so a row copied to another item, relabelled to another class or opened under another key fails.
class ItemSealer {
 public:
  struct ItemIdentity {
    const std::string& service;
    const std::string& account;
    const std::string& accessGroup;
    ProtectionClass protectionClass;
  };

  static constexpr uint8_t kVersion = 1;
  static constexpr size_t kNonceSize = 12;
  static constexpr size_t kTagSize = 16;
  static constexpr size_t kOverhead = 1 + kNonceSize + kTagSize;

  explicit ItemSealer(const KeyFile::Key& key);
  ~ItemSealer();
  ItemSealer(const ItemSealer&) = delete;
  ItemSealer& operator=(const ItemSealer&) = delete;

  // The sealed form of `plain` for the item; none when the cipher or the random source fails.
  // Any thread.
  std::optional<std::vector<uint8_t>> seal(const ItemIdentity& item, const std::vector<uint8_t>& plain) const;

  // The value inside `sealed`; none when it is malformed, was sealed for another item or class,
  // under another key, or was altered. Any thread.
  std::optional<std::vector<uint8_t>> open(const ItemIdentity& item, const std::vector<uint8_t>& sealed) const;

 private:
  KeyFile::Key key_;
};

}  // namespace platform
