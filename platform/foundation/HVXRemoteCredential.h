#pragma once

#include <string>

#include "platform/base/UniqueFunction.h"
#include "platform/value/ValueDictionary.h"

// The foundation's remote-credential facility: carries an account-sync message to the
// credentials agent, which hands it to the active paired device. Main queue.
class HVXRemoteCredential {
 public:
  // Called exactly once, on the main queue, with whether the message reached the paired device
  // and the message ID it was sent under.
  using SendCompletion = hvx::UniqueFunction<void(bool success, const std::string& messageID)>;

  virtual ~HVXRemoteCredential() = default;

  // Sends `message` unchanged under `messageID`. Nothing is retried; a failure is reported only
  // through `completion`.
  virtual void sendAccountSyncMessageMessageIDCompletionBlock(const hvx::ValueDictionary& message,
                                                              const std::string& messageID,
                                                              SendCompletion completion) = 0;
};
