#pragma once

#include <string>
#include <utility>

#include "HVXAgent/neighbours/api/NotYetAvailable.h"
#include "platform/foundation/HVXRemoteCredential.h"

namespace hvx::lifecycle {

// Stands in for the credentials agent's carrier: sends nothing and reports each message once
// as not sent.
class InertRemoteCredential final : public ::HVXRemoteCredential {
 public:
  void sendAccountSyncMessageMessageIDCompletionBlock(const hvx::ValueDictionary&, const std::string& messageID,
                                                      SendCompletion completion) override {
    logNotYetAvailable("HVXRemoteCredential", "sendAccountSyncMessageMessageIDCompletionBlock");
    if (completion) completion(false, messageID);
  }
  void sendHVXLocalDeviceInfoRequestWithCompletionBlock(RequestCompletion completion) override {
    logNotYetAvailable("HVXRemoteCredential", "sendHVXLocalDeviceInfoRequestWithCompletionBlock");
    if (completion) completion(false);
  }
};

}  // namespace hvx::lifecycle
