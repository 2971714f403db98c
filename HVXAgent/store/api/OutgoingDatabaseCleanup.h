#pragma once

#include <cstdint>
#include <vector>

#include "HVXAgent/store/api/HVXDOutgoingMessage.h"
#include "platform/instances/SharedInstance.h"

namespace hvx::store {

// The clean-up of the outgoing-message stores: removes the stored messages that can no longer be
// sent and tells their senders' clients why. halvixd installs it; the daemon's clean-up timer
// (60 s after start, then every 600 s), the cache-clearing signal and the removal of services
// reach it through the message pipeline's _cleanupOutgoingMessageDatabase.
class OutgoingDatabaseCleanup : public hvx::SharedInstance<OutgoingDatabaseCleanup> {
 public:
  virtual ~OutgoingDatabaseCleanup() = default;

  // One clean-up run: the expired, unusable-account and size-limit passes, then the messages
  // set aside by a paired-device switch, then those waiting too long for another paired device.
  // The sync (100) priority queue (asserted); the account checks hop to the main queue and
  // back, so the run's failures are reported and deleted after it returns.
  virtual void run() = 0;

  // Fails each message with the response code: its sender's clients get one final update
  // (except the silent cases) and the message is deleted from the stores. Any queue; returns
  // at once.
  virtual void _failSavedMessagesCleanlyWithResponseCode(const std::vector<HVXDOutgoingMessage::Ref>& messages,
                                                         int64_t responseCode) = 0;
};

}  // namespace hvx::store
