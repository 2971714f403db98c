#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "HVXAgent/store/api/IncomingMessageGUIDs.h"
#include "HVXAgent/store/incoming/IncomingGUIDGenerations.h"

namespace hvx::store {

// The daemon's incoming-GUID memory (IncomingMessageGUIDs): the remote and the local
// generations under one mutex. Services are found through HVXDServiceController, the peers of
// the link acknowledgement through the paired-device delivery controller. Any thread.
class IncomingMessageGUIDTracker final : public IncomingMessageGUIDs {
 public:
  // Whether the service with this identifier allows duplicates. Default: the service catalogue
  // (main queue state read under its own lock).
  using AllowsDuplicates = std::function<bool(const std::string& serviceIdentifier)>;

  explicit IncomingMessageGUIDTracker(AllowsDuplicates allowsDuplicates = {});

  bool _checkIfDupeAndNoteGuidLocalTopicForceNoteGuid(const std::string& guid, bool local,
                                                       const std::optional<std::string>& topic,
                                                       bool forceNoteGuid) override;
  void _addIncomingGUIDsWithGuidIsLocalHasLock(const std::string& guid, bool isLocal, bool hasLock) override;
  void _ackMessageWithSequenceNumberForDeviceIDPriorityConnectionTypeGuid(uint32_t sequenceNumber,
                                                                          const std::string& deviceID,
                                                                          int64_t priority, int64_t connectionType,
                                                                          const std::string& guid) override;

  // Tests and the benchmark: what each path holds now.
  size_t remoteCount() const;
  size_t localCount() const;

 private:
  void noteLocked(const std::string& guid, bool isLocal);

  const AllowsDuplicates allowsDuplicates_;
  mutable std::mutex localIncomingGUIDsLock_;
  IncomingGUIDGenerations localIncomingGUIDs_;
  IncomingGUIDGenerations remoteIncomingGUIDs_;
};

}  // namespace hvx::store
