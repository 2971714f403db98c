#pragma once

#include "platform/instances/SharedInstance.h"
#include "platform/value/ValueDictionary.h"

// The account sync: sends this device's accounts to the paired device and applies what the
// paired device sends. Main queue.
class HVXAccountSync : public hvx::SharedInstance<HVXAccountSync> {
 public:
  virtual ~HVXAccountSync() = default;

  // When a paired device exists, sends it an account-sync message for each service that syncs
  // accounts and whose minimum compatibility version it reaches. No result.
  virtual void synchronizeAccounts() = 0;
  // Sends the system's preferred messaging account, when it is an enabled account of the
  // registry that is not Local, to the paired device; otherwise logs and sends nothing.
  virtual void synchronizePreferredAccount() = 0;
  // Applies an account-sync message the paired device sent (its entitled carrier checked).
  // A message without a usable command is logged and dropped. No result.
  virtual void incomingSyncMessage(const hvx::ValueDictionary& message) = 0;
};
