#pragma once

#include <utility>

#include "HVXAgent/accounts/api/AccountSendSide.h"
#include "HVXAgent/neighbours/api/NotYetAvailable.h"

namespace hvx::accounts {

// The account's send path until the send library installs its own: logs once, sends nothing and
// reports the send once, as the last call, with response code 2 and no error.
class InertAccountSendSide final : public AccountSendSide {
 public:
  void sendMessage(::HVXDAccount&, AccountMessageSend send) override {
    logNotYetAvailable("HVXDAccount", "sendMessage:bulkedPayload:...");
    if (send.completionBlock) send.completionBlock(2, std::nullopt, true);
  }
};

}  // namespace hvx::accounts
