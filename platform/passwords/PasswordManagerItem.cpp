/*
 * Converts one account record to and from a binary property list whose root is a dictionary. Both
 * directions share the key constants below, so a key has to change for writing and reading
 * together. Encoding writes the version, user name and service every time and the other fields
 * only when they hold something. Decoding checks the layout, then the version, then the identity,
 * then the remaining fields, and the first mismatch gives none, so a caller never gets a
 * half-filled item.
 */
#include "platform/passwords/PasswordManagerItem.h"

#include "platform/plist/BinaryPlistReader.h"
#include "platform/plist/BinaryPlistWriter.h"
#include "platform/value/Value.h"
#include "platform/value/ValueDictionary.h"

namespace hvx {
namespace {

constexpr std::string_view kVersionKey = "version";
constexpr std::string_view kUsernameKey = "user-name";
constexpr std::string_view kServiceKey = "service";
constexpr std::string_view kProfileIDKey = "profile-id";
constexpr std::string_view kSelfHandleKey = "self-handle";
constexpr std::string_view kAuthTokenKey = "auth-token";
constexpr std::string_view kPasswordKey = "password";
constexpr std::string_view kAccountStatusKey = "account-status";
constexpr std::string_view kHandlesKey = "handles";

// Reads an optional string field: true when absent or a string, false when of another kind.
bool readString(const ValueDictionary& d, std::string_view key, std::optional<std::string>* out) {
  const Value* value = d.find(key);
  if (!value) return true;
  const std::string* text = value->stringValue();
  if (!text) return false;
  *out = *text;
  return true;
}

// Goes through readString, so an absent key returns true and leaves `out` untouched, while a value
// of another kind returns false.
bool readSecret(const ValueDictionary& d, std::string_view key, std::optional<SensitiveString>* out) {
  std::optional<std::string> text;
  if (!readString(d, key, &text)) return false;
  if (text) *out = SensitiveString(std::move(*text));
  return true;
}

}  // namespace

// Service "chat" and user "bob" give "4:chat:bob". The length keeps colons harmless: "a:b" with
// "c" gives "3:a:b:c", but "a" with "b:c" gives "1:a:b:c".
std::string PasswordManagerItem::credentialAccount(std::string_view service, std::string_view username) {
  std::string account = std::to_string(service.size());
  account += ':';
  account += service;
  account += ':';
  account += username;
  return account;
}

std::optional<Data> PasswordManagerItem::encode() const {
  ValueDictionary d;
  d.set(std::string(kVersionKey), Value(kVersion));
  d.set(std::string(kUsernameKey), Value(username));
  d.set(std::string(kServiceKey), Value(service));
  if (profileID) d.set(std::string(kProfileIDKey), Value(*profileID));
  if (selfHandle) d.set(std::string(kSelfHandleKey), Value(*selfHandle));
  if (authToken) d.set(std::string(kAuthTokenKey), Value(authToken->value()));
  if (password) d.set(std::string(kPasswordKey), Value(password->value()));
  if (accountStatus) d.set(std::string(kAccountStatusKey), Value(*accountStatus));
  // An empty list is written as no key at all, which decode reads back as an empty list.
  if (!handles.empty()) {
    Value::Array list;
    for (const std::string& handle : handles) list.emplace_back(handle);
    d.set(std::string(kHandlesKey), Value(std::move(list)));
  }
  PlistEncodeResult encoded = BinaryPlistWriter::encode(Value(std::move(d)));
  return std::move(encoded.bytes);
}

std::optional<PasswordManagerItem> PasswordManagerItem::decode(std::span<const uint8_t> bytes,
                                                               std::string_view service, std::string_view username) {
  PlistDecodeResult decoded = BinaryPlistReader::decode(bytes);
  if (!decoded) return std::nullopt;
  const ValueDictionary* d = decoded.value->dictionaryValue();
  if (!d) return std::nullopt;
  const Value* version = d->find(kVersionKey);
  // Checked before any other field is read, so the fields of another layout are never interpreted.
  if (!version || version->int64Value() != kVersion) return std::nullopt;

  PasswordManagerItem item;
  std::optional<std::string> storedUsername;
  std::optional<std::string> storedService;
  if (!readString(*d, kUsernameKey, &storedUsername) || !readString(*d, kServiceKey, &storedService)) {
    return std::nullopt;
  }
  // An absent field is an empty optional, which compares unequal even to an empty string. Missing
  // names are therefore refused here, and the dereferences below always have a value.
  if (storedUsername != username || storedService != service) return std::nullopt;
  item.username = std::move(*storedUsername);
  item.service = std::move(*storedService);
  if (!readString(*d, kProfileIDKey, &item.profileID) || !readString(*d, kSelfHandleKey, &item.selfHandle) ||
      !readSecret(*d, kAuthTokenKey, &item.authToken) || !readSecret(*d, kPasswordKey, &item.password)) {
    return std::nullopt;
  }
  if (const Value* status = d->find(kAccountStatusKey)) {
    if (!status->int64Value()) return std::nullopt;
    item.accountStatus = status->int64Value();
  }
  if (const Value* handles = d->find(kHandlesKey)) {
    const Value::Array* list = handles->arrayValue();
    if (!list) return std::nullopt;
    // One element that is not a string rejects the whole item, not just that handle.
    for (const Value& handle : *list) {
      const std::string* text = handle.stringValue();
      if (!text) return std::nullopt;
      item.handles.push_back(*text);
    }
  }
  return item;
}

}  // namespace hvx
