#pragma once

#include <memory>
#include <vector>

#include "platform/delivery/PXMessageDelivery.h"

namespace hvx::delivery {

// The HTTP delivery of a process with no transport installed: logs "not yet available" and
// completes every message with PXMessageDeliveryErrorUnavailable. Main queue.
class UnavailableMessageDelivery : public PXMessageDelivery {
 public:
  void sendMessage(std::shared_ptr<HVXBaseMessage> message) override;
  void invalidate() override {}
  std::shared_ptr<HVXBaseMessage> currentMessage() const override { return nullptr; }
  std::vector<std::shared_ptr<HVXBaseMessage>> queuedMessages() const override { return {}; }
};

}  // namespace hvx::delivery
