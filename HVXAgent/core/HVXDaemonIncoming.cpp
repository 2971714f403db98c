// The pushes on the daemon's topics go to the message pipeline.
#include <memory>

#include "HVXAgent/core/HVXDaemon.h"
#include "HVXAgent/core/api/DaemonMessagePipeline.h"

namespace hvx::core {

void HVXDaemon::handlerDidReceiveMessageForTopicFromIDMessageContext(const std::shared_ptr<HVXPushHandler>&,
                                                                     const hvx::ValueDictionary& message,
                                                                     const std::string& topic,
                                                                     const std::optional<std::string>& fromID,
                                                                     const hvx::ValueDictionary& messageContext) {
  if (std::shared_ptr<DaemonMessagePipeline> pipeline = DaemonMessagePipeline::sharedInstance()) {
    pipeline->handlerDidReceiveMessageForTopicFromIDMessageContext(message, topic, fromID, messageContext);
  }
}

}  // namespace hvx::core
