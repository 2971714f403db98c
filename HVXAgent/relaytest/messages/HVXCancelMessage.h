#pragma once

#include <memory>
#include <optional>
#include <string_view>

#include "platform/messages/HVXMessage.h"
#include "platform/value/Data.h"
#include "platform/value/Value.h"

// The invitation protocol's cancel (command 4). Until the outgoing messages are built it carries
// what the sessions read and mend of it: its user info ("ID", the cancelled person), the
// conference's session token and the peers ({"id", "push-token"} pairs) it goes to. Main queue.
class HVXCancelMessage : public HVXMessage {
 public:
  static constexpr int64_t kCommand = 4;

  std::shared_ptr<HVXBaseMessage> copy() const override { return std::make_shared<HVXCancelMessage>(*this); }
  std::string_view className() const override { return "HVXCancelMessage"; }
  int64_t command() const override { return kCommand; }

  const std::optional<hvx::Value::Array>& peers() const { return peers_; }
  void setPeers(std::optional<hvx::Value::Array> peers) { peers_ = std::move(peers); }
  const std::optional<hvx::Data>& sessionToken() const { return sessionToken_; }
  void setSessionToken(std::optional<hvx::Data> token) { sessionToken_ = std::move(token); }

 private:
  std::optional<hvx::Value::Array> peers_;
  std::optional<hvx::Data> sessionToken_;
};
