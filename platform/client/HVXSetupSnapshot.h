#pragma once

#include <map>
#include <optional>
#include <string>

#include "platform/client/HVXServiceState.h"
#include "platform/value/Value.h"

namespace hvx::client {

// What one daemon connection has heard of every service: the set-up dictionary, kept current by
// the account events and the switches of the paired device that came after it (a switch of one
// service, or of the daemon's active paired device for all). The daemon sends
// the set-up once per connection, with the accounts of every service the client may use, and
// the account events to every such client whatever it listens to; a service the process opens
// later starts from here. Pure: it decodes what it is given and holds no connection.
class HVXSetupSnapshot {
 public:
  // Every event of the connection, in order; a set-up replaces everything it knew.
  void applyEvent(const std::string& selector, const hvx::Value::Array& arguments);
  // Forgets everything (the connection ended, or a new one starts).
  void reset();

  // Whether the connection's set-up has been heard.
  bool heardSetup() const { return heardSetup_; }
  // A set-up dictionary of `service` alone, as HVXServiceState reads it: its accounts, those
  // enabled, the active paired device. None before the set-up was heard.
  std::optional<hvx::Value> setupInfoFor(const std::string& service) const;

  // At most this many services are kept (the set-up's and those named by later events).
  static constexpr size_t kMostServices = 1024;

 private:
  // The state of `service`, made when new; null past kMostServices.
  HVXServiceState* stateOf(const std::string& service);

  bool heardSetup_ = false;
  std::optional<std::string> setupActiveDevice_;
  std::map<std::string, HVXServiceState> services_;
};

}  // namespace hvx::client
