#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/instances/SharedInstance.h"

namespace hvx::store {

// The recently seen GUIDs of incoming messages, per path (from the server: remote; over the
// paired-device link: local), each path in two generations of at most 500, under one mutex; and
// the link-level acknowledgement of a paired-device message. A server message is compared only
// with the GUIDs of the paired-device path, never with earlier server GUIDs. halvixd installs it
// (hvx::Instances). Any thread.
class IncomingMessageGUIDs : public hvx::SharedInstance<IncomingMessageGUIDs> {
 public:
  virtual ~IncomingMessageGUIDs() = default;

  // Whether the message is a duplicate, noting its GUID: a server message's GUID always goes to
  // the remote path; a paired-device message's goes to the local path only with `forceNoteGuid`
  // (otherwise its link acknowledgement notes it). An empty GUID, and any GUID of a service
  // (identifier `topic`) that allows duplicates, is never a duplicate and is not noted.
  virtual bool _checkIfDupeAndNoteGuidLocalTopicForceNoteGuid(const std::string& guid, bool local,
                                                               const std::optional<std::string>& topic,
                                                               bool forceNoteGuid) = 0;
  bool _checkIfDupeAndNoteGuidLocalTopic(const std::string& guid, bool local, const std::optional<std::string>& topic) {
    return _checkIfDupeAndNoteGuidLocalTopicForceNoteGuid(guid, local, topic, false);
  }

  // Notes a GUID on one path, taking the mutex unless the caller holds it (`hasLock`, only from
  // inside this object).
  virtual void _addIncomingGUIDsWithGuidIsLocalHasLock(const std::string& guid, bool isLocal, bool hasLock) = 0;

  // Sends the link-level acknowledgement of a paired-device message (the sender's sequence
  // number, on the local connection, or the cloud one for connection type 2) on the queue of
  // `priority`, then notes `guid` on the local path. Without a peer, a connection or a priority
  // of at least 1 it only warns. Returns at once.
  virtual void _ackMessageWithSequenceNumberForDeviceIDPriorityConnectionTypeGuid(uint32_t sequenceNumber,
                                                                                  const std::string& deviceID,
                                                                                  int64_t priority,
                                                                                  int64_t connectionType,
                                                                                  const std::string& guid) = 0;
};

}  // namespace hvx::store
