#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "platform/crypto/Cryptone.h"
#include "platform/crypto/Hex.h"
#include "platform/foundation/HVXRegistrationProperties.h"
#include "platform/value/Value.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/DirectoryServerProcess.h"
#include "tests/support/PushServerProcess.h"

// What the end-to-end cases that send share: a peer device the daemon can send to, and the
// outgoing messages the daemon keeps in its class databases.
namespace hvx::e2e {

// A peer device of `uri` on `service` on both servers: a token hvx-pushd registered, and a
// registration at the directory with a public message-protection identity made here. Its token;
// none when a server refused.
inline std::optional<hvx::Data> addMessagingPeer(const hvx::test::DirectoryServerProcess& directory,
                                                 const hvx::test::PushServerProcess& pushes,
                                                 const std::string& service, const std::string& uri) {
  std::optional<hvx::Data> token = pushes.registerToken();
  if (!token) return std::nullopt;
  std::shared_ptr<CRNFullIdentity> identity = CRNFullIdentityCreateWithProtClass(CRNProtClass::D, nullptr);
  std::vector<uint8_t> publicData;
  if (!identity ||
      !CRNPIAppendSerialization(CRNPublicIdentityCopyFromPrivate(identity, nullptr), publicData, nullptr)) {
    return std::nullopt;
  }
  const hvx::ValueDictionary clientData{
      {std::string(HVXIdentityClientInfoNameString()), hvx::Value(hvx::Data(publicData))},
      {std::string(HVXRegistrationPropertyPublicMessageIdentityVersion), hvx::Value(int64_t{2})}};
  if (!directory.addDevice({{"push-token", hvx::Value(hvx::crypto::hexString(*token))},
                            {"user-id", hvx::Value("D:" + uri)},
                            {"service", hvx::Value(service)},
                            {"uris", hvx::Value(hvx::Value::Array{hvx::Value(uri)})},
                            {"client-data", hvx::Value(clientData)}})) {
    return std::nullopt;
  }
  return token;
}

// The outgoing messages of every class database of `root`, read with sqlite3: `columns` of
// each (SQL, such as "guid" or "guid, is_sent"), one message a line, separated by spaces.
inline std::string storedOutgoingMessages(const std::filesystem::path& root, const std::string& columns = "guid") {
  std::string all;
  std::error_code ec;
  for (const std::filesystem::directory_entry& entry :
       std::filesystem::directory_iterator(root / "Library" / "Halvix", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind("hvx", 0) != 0 || entry.path().extension() != ".db") continue;
    hvx::test::ChildProcess query({"/usr/bin/sqlite3", "-separator", " ", entry.path().string(),
                                   "SELECT " + columns + " FROM outgoing_message;"},
                                  hvx::test::ChildProcess::Options{.readErrors = true});
    query.waitForExitCode();
    all += query.output();
  }
  return all;
}

}  // namespace hvx::e2e
