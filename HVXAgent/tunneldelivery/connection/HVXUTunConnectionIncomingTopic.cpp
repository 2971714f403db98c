// The topic of a received message: from the controller's stream table, from the body, or from
// the service maps both sides keep when the topic travels only once per stream.
#include "HVXAgent/tunneldelivery/api/HVXUTunDeliveryController.h"
#include "HVXAgent/tunneldelivery/connection/HVXUTunConnection.h"
#include "HVXAgent/tunneldelivery/socketpair/HVXSocketPairControlMessages.h"
#include "platform/log/QLLog.h"

namespace hvx::tunneldelivery {

namespace {

// No topic is returned when there is no controller, which is the same answer as for a stream
// without one.
std::optional<std::string> utunConnectionIncomingControllerTopic(uint16_t streamID) {
  auto controller = HVXUTunDeliveryController::sharedInstance();
  return controller ? controller->topicForStreamID(streamID) : std::nullopt;
}

}  // namespace

bool HVXUTunConnection::_resolveIncomingTopic(const HVXSocketPairMessage& message, uint16_t streamID,
                                              std::optional<std::string>& topic) {
  // True with an unset topic is a valid outcome: this kind has no stream to look up, and its
  // handler works with an empty topic text.
  if (!message.answers(HVXSocketPairProperty::kStreamID)) return true;
  // Without dynamic services the stream table decides alone. An unknown stream leaves the topic
  // unset but does not drop the message.
  if (!supportDynamicServices_) {
    topic = utunConnectionIncomingControllerTopic(streamID);
    return true;
  }
  if (message.topic()) {
    topic = message.topic();
    if (supportDynamicServicesOptimization_) _learnIncomingTopicMapping(*topic, streamID, message.messageUUID());
    return true;
  }
  // Without the optimization every message on a stream must carry its topic, so a missing one
  // means the message cannot be attributed. The table lookup here is for the log only.
  if (!supportDynamicServicesOptimization_) {
    QLLog("UTunConnection Error: missing expected message topic!! (no optimization) streamID %u  (topicForStreamID "
          "%@)",
          streamID, utunConnectionIncomingControllerTopic(streamID));
    return false;
  }
  // Stream 0 is never mapped by _learnIncomingTopicMapping in the outgoing map, so there is
  // nothing to look up and the message goes on without a topic.
  if (streamID == 0) return true;
  return _topicForMappedStreamID(streamID, message.messageUUID(), topic);
}

bool HVXUTunConnection::_topicForMappedStreamID(uint16_t streamID, const std::optional<std::string>& messageUUID,
                                                std::optional<std::string>& topic) {
  std::string name;
  bool changed = false;
  const bool found = incomingServiceMap_ &&
                     incomingServiceMap_->translateStreamIDToServiceNameRemoteInstanceIDRemoteInstanceIDChanged(
                         streamID, &name, remoteInstanceID_, &changed);
  if (found) {
    topic = name;
    return true;
  }
  // A changed remote instance makes the known mappings unreliable, and here the topic depends on
  // them, so the message is dropped and the connection restarted at once.
  if (changed) {
    QLLog("Remote instance changed while receiving message %@ - drop and reconnect", messageUUID);
    if (enabled_) _startConnection();
    return false;
  }
  QLLog("UTunConnection Error: missing expected message topic!! (supports optimization) streamID %u  "
        "(topicForStreamID %@)",
        streamID, utunConnectionIncomingControllerTopic(streamID));
  return false;
}

// A topic in the body: both maps learn its stream, and the third message of a topic the incoming
// map holds tells the peer that mapping (once).
void HVXUTunConnection::_learnIncomingTopicMapping(const std::string& topic, uint16_t streamID,
                                                   const std::optional<std::string>& messageUUID) {
  bool changed = false;
  if (streamID != 0 && outgoingServiceMap_) {
    outgoingServiceMap_->associateServiceNameWithStreamIDRemoteInstanceIDRemoteInstanceIDChanged(
        topic, streamID, remoteInstanceID_, &changed);
  }
  notePeerServiceName(topic);
  // If the first map already reported a changed instance, the second is left alone and the
  // reconnect below follows.
  if (!changed && incomingServiceMap_) {
    uint16_t mapped = 0;
    bool created = false;
    const bool ok =
        incomingServiceMap_
            ->translateServiceNameToStreamIDCreateIfNotFoundMappingCreatedRemoteInstanceIDRemoteInstanceIDChanged(
                topic, &mapped, true, &created, remoteInstanceID_, &changed);
    if (ok) {
      // The counter goes from absent to 1 on the first message, to 2 on the second, and on the
      // third the mapping is sent and it becomes 0. Zero matches neither branch, so later messages
      // of the topic send nothing more.
      auto [counter, inserted] = incomingServiceMapUpdateCounter_.try_emplace(topic, 1);
      if (!inserted) {
        if (counter->second == 1) {
          counter->second = 2;
        } else if (counter->second >= 2) {
          counter->second = 0;
          _sendSocketMessage(std::make_shared<HVXSocketPairServiceMapMessage>(1, mapped, topic), true);
        }
      }
    } else if (!created) {
      QLLog("Cannot create mapping while receiving message %@ with topic %@ - continuing", messageUUID, topic);
    }
  }
  if (changed) {
    QLLog("Remote instance changed while receiving message %@ with topic %@ - continue and dispatch reconnect",
          messageUUID, topic);
    std::weak_ptr<HVXUTunConnection> weak = weak_from_this();
    // Posted rather than called, because this message has its topic from the body and can still be
    // delivered; restarting here would pull the connection away in the middle of handling it.
    priorityQueue().async([weak] {
      auto strong = weak.lock();
      if (strong && strong->enabled_) strong->_startConnection();
    });
  }
}

}  // namespace hvx::tunneldelivery
