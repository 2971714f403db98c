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

  // Whether the agent retries the requests sent from now on until they reach the paired device.
  virtual void setWantsRetries(bool wantsRetries) { wantsRetries_ = wantsRetries; }
  bool wantsRetries() const { return wantsRetries_; }

  // Called exactly once, on the main queue, with whether the request reached the paired device.
  using RequestCompletion = hvx::UniqueFunction<void(bool success)>;
  // Asks the paired device for its device info; its answer comes back later as a client
  // request of its own. The default answers as a facility with no agent: not sent.
  virtual void sendHVXLocalDeviceInfoRequestWithCompletionBlock(RequestCompletion completion) {
    if (completion) completion(false);
  }

 private:
  bool wantsRetries_ = false;
};
