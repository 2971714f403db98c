#pragma once

#include <memory>
#include <string_view>

#include "platform/messages/HVXMessage.h"

// The invitation protocol's initiate (command 1), sent to the server on its call type's topic.
// Until the outgoing messages are built it carries only what the sessions read of it: its kind
// and its user info ("ID", the invited person). Main queue.
class HVXInitiateMessage : public HVXMessage {
 public:
  static constexpr int64_t kCommand = 1;

  std::shared_ptr<HVXBaseMessage> copy() const override { return std::make_shared<HVXInitiateMessage>(*this); }
  std::string_view className() const override { return "HVXInitiateMessage"; }
  int64_t command() const override { return kCommand; }
};
