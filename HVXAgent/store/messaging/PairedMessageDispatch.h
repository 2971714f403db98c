#pragma once

#include <memory>

#include "HVXAgent/store/api/IncomingLocalMessageDispatch.h"
#include "HVXAgent/store/paired/IncomingLocalMessages.h"

namespace hvx::store {

// The dispatch of the paired device's messages as the stored-message replay reaches it: the
// daemon's own receive side of those messages, so that a replayed message takes the road a live
// one takes. Holds that side weakly; once it is gone, replayed messages are dropped unprocessed
// and their stored copies stay for the next replay.
class PairedMessageDispatch final : public IncomingLocalMessageDispatch {
 public:
  explicit PairedMessageDispatch(std::weak_ptr<IncomingLocalMessages> messages) : messages_(std::move(messages)) {}

  void _processIncomingLocalMessageTopicCommandDeviceIDBtUUIDContextStoredGUIDPriorityConnectionType(
      const std::optional<hvx::Value>& payload, const std::string& topic, int64_t command,
      const std::optional<std::string>& deviceID, const std::optional<std::string>& btUUID,
      const std::optional<hvx::ValueDictionary>& context, const std::optional<std::string>& storedGUID,
      std::optional<int64_t> priority, int64_t connectionType) override {
    if (std::shared_ptr<IncomingLocalMessages> messages = messages_.lock()) {
      messages->_processIncomingLocalMessageTopicCommandDeviceIDBtUUIDContextStoredGUIDPriorityConnectionType(
          payload, topic, command, deviceID, btUUID, context, storedGUID, priority, connectionType);
    }
  }

  std::optional<hvx::Data> _decryptAOverCMessageTopicFromDeviceID(const hvx::Data& payload, const std::string& topic,
                                                                  const std::string& deviceUniqueID) override {
    std::shared_ptr<IncomingLocalMessages> messages = messages_.lock();
    if (!messages) return std::nullopt;
    return messages->_decryptAOverCMessageTopicFromDeviceID(payload, topic, deviceUniqueID);
  }

 private:
  const std::weak_ptr<IncomingLocalMessages> messages_;
};

}  // namespace hvx::store
