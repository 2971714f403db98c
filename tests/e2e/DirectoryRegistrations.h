#pragma once

#include <memory>
#include <optional>
#include <string>

#include "platform/crypto/Cryptone.h"
#include "platform/strings/Base64Data.h"
#include "platform/strings/HexData.h"
#include "platform/value/Value.h"
#include "tests/support/DirectoryServerProcess.h"

// What hvx-directoryd holds of the devices registered with it, as its admin interface shows it.
namespace hvx::e2e {

// A user's registration at the directory server: its device's push token and the user's entry
// ({user-id, uris, client-data, ...}).
struct DirectoryRegistration {
  hvx::Data pushToken;
  hvx::Value user;
};

// The registration of `userID` on `service` the directory server holds, none when there is none.
inline std::optional<DirectoryRegistration> directoryRegistrationOf(const hvx::test::DirectoryServerProcess& directory,
                                                                    const std::string& service,
                                                                    const std::string& userID) {
  for (const hvx::Value& registration : directory.registrations()) {
    for (const hvx::Value& entry : registration.get<hvx::Value::Array>("services").value_or(hvx::Value::Array())) {
      if (entry.get<std::string>("service") != service) continue;
      for (const hvx::Value& user : entry.get<hvx::Value::Array>("users").value_or(hvx::Value::Array())) {
        if (user.get<std::string>("user-id") != userID) continue;
        // The admin interface shows bytes in hexadecimal.
        const std::optional<std::string> token = registration.get<std::string>("push-token");
        return DirectoryRegistration{token ? PXDataFromHexString(*token).value_or(hvx::Data()) : hvx::Data(), user};
      }
    }
  }
  return std::nullopt;
}

// The public message-protection identity in a user's client data at the directory (its admin
// interface shows bytes as hexadecimal or base64 text); null when it has none.
inline std::shared_ptr<CRNPublicIdentity> publicIdentityOf(const hvx::Value& user) {
  const hvx::Value* key = user.find("client-data");
  key = key ? key->find("public-message-identity-key") : nullptr;
  if (!key) return nullptr;
  std::optional<hvx::Data> bytes;
  if (const hvx::Data* data = key->dataValue()) bytes = *data;
  if (const std::string* text = key->stringValue()) {
    bytes = PXDataFromHexString(*text);
    if (!bytes) bytes = hvx::_PXDataFromBase64String(*text);
  }
  return bytes ? CRNPublicIdentityCreateFromData(*bytes, nullptr) : nullptr;
}

}  // namespace hvx::e2e
