#pragma once

// What the process tests of incoming messages share: a root whose daemon may register and
// receive on a service, and the identity and push token it got.

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/crypto/Cryptone.h"
#include "platform/strings/Base64Data.h"
#include "platform/strings/HexData.h"
#include "platform/value/Value.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/DirectoryServerProcess.h"
#include "tests/support/PushServerProcess.h"

namespace hvx::test {

// The registration and messaging entitlements for `service`, for this program and `hvxctl`.
inline void grantMessagingEntitlements(const std::filesystem::path& root, const std::string& service,
                                       const std::string& hvxctl) {
  namespace fs = std::filesystem;
  fs::create_directories(root / "conf");
  std::ofstream file(root / "conf" / "entitlements.plist");
  file << "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict>";
  for (const std::string& program : {fs::canonical("/proc/self/exe").string(), fs::canonical(hvxctl).string()}) {
    file << "<key>" << program << "</key><dict><key>*</key><dict>"
         << "<key>com.vexlo.private.hvx.registration</key><array><string>" << service << "</string></array>"
         << "<key>com.vexlo.private.hvx.messaging</key><array><string>" << service << "</string></array>"
         << "</dict></dict>";
  }
  file << "</dict></plist>";
  file.close();
  ::chmod((root / "conf" / "entitlements.plist").c_str(), 0644);
}

// The daemon's public message-protection identity for `service` as it registered it at the
// directory; null before it registered.
inline std::shared_ptr<CRNPublicIdentity> registeredMessageIdentity(const DirectoryServerProcess& directory,
                                                                    const std::string& service) {
  for (const Value& registration : directory.registrations()) {
    for (const Value& entry : registration.get<Value::Array>("services").value_or(Value::Array())) {
      if (entry.get<std::string>("service") != service) continue;
      for (const Value& user : entry.get<Value::Array>("users").value_or(Value::Array())) {
        const Value* key = user.find("client-data");
        key = key ? key->find("public-message-identity-key") : nullptr;
        if (!key) continue;
        std::optional<hvx::Data> bytes;
        if (const hvx::Data* data = key->dataValue()) bytes = *data;
        if (const std::string* text = key->stringValue()) {
          bytes = PXDataFromHexString(*text);
          if (!bytes) bytes = _PXDataFromBase64String(*text);
        }
        if (bytes) return CRNPublicIdentityCreateFromData(*bytes, nullptr);
      }
    }
  }
  return nullptr;
}

// The token of the one device connected to the push server (the daemon's).
inline std::optional<hvx::Data> connectedPushToken(const PushServerProcess& pushes) {
  for (const Value& device : pushes.devices()) {
    if (device.get<bool>("connected") != true) continue;
    if (auto hex = device.get<std::string>("token")) return PXDataFromHexString(*hex);
  }
  return std::nullopt;
}

// The lines of `process` so far that contain `text`.
inline size_t linesWith(const ChildProcess& process, const std::string& text) {
  size_t count = 0;
  for (const std::string& line : process.lines()) count += line.find(text) != std::string::npos;
  return count;
}

}  // namespace hvx::test
