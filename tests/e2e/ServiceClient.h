#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "HVXAgent/core/ipc/CallKeys.h"
#include "platform/client/BlockingServiceConnection.h"
#include "platform/foundation/HVXPortNames.h"
#include "platform/value/Value.h"

namespace hvx::e2e {

// One event a client received: its selector and arguments.
struct ClientEvent {
  std::string selector;
  hvx::Value::Array arguments;
};

// A connection to the daemon of the test process's root whose set-up request, as `listenerID`
// with `setupInfo`, was answered; null (with a test failure) when not.
inline std::unique_ptr<hvx::client::BlockingServiceConnection> connectAndSetUp(const std::string& listenerID,
                                                                              hvx::ValueDictionary setupInfo = {}) {
  constexpr double kSetUpReplySeconds = 5;
  std::string error;
  auto connection = hvx::client::BlockingServiceConnection::connect(kHVXDaemonAuthGrantPortName, &error);
  if (!connection) {
    ADD_FAILURE() << error;
    return nullptr;
  }
  hvx::ValueDictionary setup{{"setup-request", true}, {"portName", listenerID}, {"setupInfo", std::move(setupInfo)}};
  if (!connection->sendWithReply(platform::IpcMessage(std::move(setup)), kSetUpReplySeconds).message) {
    ADD_FAILURE() << "no answer to the set-up request";
    return nullptr;
  }
  return connection;
}

// A client of a halvixd in another process that listens to one service and keeps every event
// it hears, in order. The test process's root must be the daemon's
// (platform::RootDirectory::setCurrent), and its executable must hold the entitlements the
// events need.
class ServiceClient {
 public:
  // Connected, set up and listening to `service`; null (with a test failure) when not. With
  // `capabilities` (kHVXListenerCap...), the client also says it consumes what they name and
  // listens to the service's notifications, as a messaging client does.
  static std::unique_ptr<ServiceClient> listen(const std::string& listenerID, const std::string& service,
                                               uint32_t capabilities = 0) {
    hvx::ValueDictionary setupInfo;
    if (capabilities) {
      setupInfo.set("services", hvx::Value(hvx::Value::Array{hvx::Value(service)}));
      setupInfo.set("notificationServices", hvx::Value(hvx::Value::Array{hvx::Value(service)}));
      setupInfo.set("capabilities", hvx::Value(uint64_t{capabilities}));
    }
    auto connection = connectAndSetUp(listenerID, std::move(setupInfo));
    if (!connection) return nullptr;
    std::unique_ptr<ServiceClient> client(new ServiceClient(std::move(connection)));
    if (!client->call("setListenerServices:commands:capabilities:",
                      {hvx::Value(hvx::Value::Array{hvx::Value(service)}), hvx::Value(hvx::Value::Array{}),
                       hvx::Value(int64_t{capabilities})})) {
      ADD_FAILURE() << "the listener request was not sent";
      return nullptr;
    }
    return client;
  }

  bool call(const std::string& selector, hvx::Value::Array arguments) {
    hvx::ValueDictionary message;
    message.set(hvx::kCallSelectorKey, hvx::Value(selector));
    message.set(hvx::kCallArgumentsKey, hvx::Value(std::move(arguments)));
    return connection_->send(platform::IpcMessage(std::move(message)));
  }

  // Takes every event that has come by now, without waiting.
  void drain() {
    while (std::optional<platform::IpcMessage> event = connection_->nextEvent(0)) {
      const hvx::Value body(event->body());
      events_.push_back({body.get<std::string>(hvx::kCallSelectorKey).value_or(""),
                         body.get<hvx::Value::Array>(hvx::kCallArgumentsKey).value_or(hvx::Value::Array())});
    }
  }

  // Waits up to `seconds` for the next event, then takes it and every other that has come; false
  // when none came in time.
  bool awaitEvent(double seconds) {
    std::optional<platform::IpcMessage> event = connection_->nextEvent(seconds);
    if (!event) return false;
    const hvx::Value body(event->body());
    events_.push_back({body.get<std::string>(hvx::kCallSelectorKey).value_or(""),
                       body.get<hvx::Value::Array>(hvx::kCallArgumentsKey).value_or(hvx::Value::Array())});
    drain();
    return true;
  }

  // Takes every event that has come by now and forgets them all, so that what comes next starts
  // a new record.
  void forget() {
    drain();
    events_.clear();
  }

  const std::vector<ClientEvent>& events() const { return events_; }

  // The arguments of every event named `selector`, in order.
  std::vector<hvx::Value::Array> named(const std::string& selector) const {
    std::vector<hvx::Value::Array> found;
    for (const ClientEvent& event : events_) {
      if (event.selector == selector) found.push_back(event.arguments);
    }
    return found;
  }

 private:
  explicit ServiceClient(std::unique_ptr<hvx::client::BlockingServiceConnection> connection)
      : connection_(std::move(connection)) {}
  std::unique_ptr<hvx::client::BlockingServiceConnection> connection_;
  std::vector<ClientEvent> events_;
};

}  // namespace hvx::e2e
