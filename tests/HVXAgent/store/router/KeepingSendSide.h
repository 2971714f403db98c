#pragma once

#include <memory>

#include "HVXAgent/accounts/api/AccountSendSide.h"
#include "tests/HVXAgent/accounts/fakes/QuietAccountSendSide.h"

namespace hvx::test {

// An account send path that takes every message and never answers, so that each message the
// hand-off forwards stays stored.
class KeepingSendSide final : public hvx::accounts::testing::QuietAccountSendSide {
 public:
  void sendMessage(::HVXDAccount&, hvx::accounts::AccountMessageSend) override {}
  void sendMessageWithSendParametersThreadContext(std::shared_ptr<HVXSendParameters>, std::shared_ptr<HVXDService>,
                                                  std::shared_ptr<const HVXDAccountSendMessageContext>, WillSend,
                                                  Completion) override {}
};

}  // namespace hvx::test
