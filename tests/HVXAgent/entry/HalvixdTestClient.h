#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "HVXAgent/core/ipc/CallKeys.h"
#include "platform/client/BlockingServiceConnection.h"
#include "platform/foundation/HVXPortNames.h"
#include "platform/value/Value.h"

namespace hvx::test {

// A client of a halvixd in another process, over the client library, from the test process
// (whose root must be the daemon's: platform::RootDirectory::setCurrent).
class HalvixdTestClient {
 public:
  static constexpr double kSeconds = 5;

  // Connects to the client endpoint; null (with a test failure) when it cannot.
  static std::unique_ptr<HalvixdTestClient> connect() {
    std::string error;
    std::unique_ptr<hvx::client::BlockingServiceConnection> connection =
        hvx::client::BlockingServiceConnection::connect(kHVXDaemonAuthGrantPortName, &error);
    if (!connection) {
      ADD_FAILURE() << error;
      return nullptr;
    }
    return std::unique_ptr<HalvixdTestClient>(new HalvixdTestClient(std::move(connection)));
  }

  // Connects and sets up; null when the daemon did not send the setup dictionary.
  static std::unique_ptr<HalvixdTestClient> setUp(const std::string& listenerID, hvx::ValueDictionary setupInfo = {}) {
    std::unique_ptr<HalvixdTestClient> client = connect();
    if (!client || !client->sendSetUp(listenerID, std::move(setupInfo)) || !client->receivedSetup()) return nullptr;
    return client;
  }

  // Sends a set-up request and waits for its reply (sent whether or not the client was
  // admitted). True when the reply came.
  bool sendSetUp(const std::string& listenerID, hvx::ValueDictionary setupInfo) {
    hvx::ValueDictionary request;
    request.set("setup-request", hvx::Value(true));
    request.set("portName", hvx::Value(listenerID));
    request.set("setupInfo", hvx::Value(std::move(setupInfo)));
    return connection_->sendWithReply(platform::IpcMessage(std::move(request)), kSeconds).message.has_value();
  }

  // Whether setupCompleteWithInfo: has come. The daemon sends it before the set-up's reply, so
  // once the reply is in, nothing is waited for.
  bool receivedSetup() {
    while (std::optional<platform::IpcMessage> event = connection_->nextEvent(0)) {
      if (hvx::Value(event->body()).get<std::string>(hvx::kCallSelectorKey) == "setupCompleteWithInfo:") return true;
    }
    return false;
  }

  // Sends one call with "priority" (none for 0).
  bool call(const std::string& selector, hvx::Value::Array arguments, int64_t priority = 0) {
    hvx::ValueDictionary message;
    message.set(hvx::kCallSelectorKey, hvx::Value(selector));
    message.set(hvx::kCallArgumentsKey, hvx::Value(std::move(arguments)));
    if (priority != 0) message.set(hvx::kCallPriorityKey, hvx::Value(priority));
    return connection_->send(platform::IpcMessage(std::move(message)));
  }

  bool isConnected() const { return connection_->isConnected(); }

  // The next event that comes within `seconds`: its selector and arguments; none when none came.
  std::optional<std::pair<std::string, hvx::Value::Array>> nextEvent(double seconds = kSeconds) {
    std::optional<platform::IpcMessage> event = connection_->nextEvent(seconds);
    if (!event) return std::nullopt;
    const hvx::Value body(event->body());
    return std::make_pair(body.get<std::string>(hvx::kCallSelectorKey).value_or(""),
                          body.get<hvx::Value::Array>(hvx::kCallArgumentsKey).value_or(hvx::Value::Array()));
  }

 private:
  explicit HalvixdTestClient(std::unique_ptr<hvx::client::BlockingServiceConnection> connection)
      : connection_(std::move(connection)) {}
  std::unique_ptr<hvx::client::BlockingServiceConnection> connection_;
};

// One stored, enabled Vexlo ID account of `service`, as the account registry saves it; with a
// registration status when one is given (5: registered).
inline void storeAccount(const std::filesystem::path& root, const std::string& service, const std::string& uniqueID,
                         std::optional<int> registrationStatus = std::nullopt, bool enabled = true) {
  std::filesystem::create_directories(root / "prefs");
  ::chmod((root / "prefs").c_str(), 0700);
  const std::filesystem::path file = root / "prefs" / ("com.vexlo.hvx.service." + service + ".plist");
  const std::string registration =
      registrationStatus ? "<key>RegistrationInfo</key><dict><key>Status</key><integer>" +
                               std::to_string(*registrationStatus) + "</integer></dict>"
                         : std::string();
  std::ofstream(file) << "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict>"
                      << "<key>Accounts</key><dict><key>" << uniqueID << "</key><dict>"
                      << "<key>AccountType</key><integer>1</integer>" << registration
                      << "<key>LoginAs</key><string>someone@example.com</string></dict></dict>"
                      << "<key>EnabledAccounts</key><array>"
                      << (enabled ? "<string>" + uniqueID + "</string>" : std::string()) << "</array>"
                      << "</dict></plist>";
  ::chmod(file.c_str(), 0600);
}

}  // namespace hvx::test
