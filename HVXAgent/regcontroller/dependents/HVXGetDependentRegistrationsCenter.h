#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "HVXAgent/regcontroller/api/HVXGetDependentRegistrationsCenter.h"
#include "platform/error/HVXError.h"

class HVXBaseMessage;
class HVXDeviceHeartbeatCenter;
class HVXPushHandler;
class PXNetworkSupport;

namespace hvx::regcontroller {

// The daemon's get-dependent-registrations center (the api class says what it does): the
// records waiting for an answer, their completions by record GUID, the request, its answer and
// its metric. Main queue; no lock.
class HVXGetDependentRegistrationsCenter final
    : public ::HVXGetDependentRegistrationsCenter,
      public std::enable_shared_from_this<HVXGetDependentRegistrationsCenter> {
 public:
  // Hands a request to the creator's delivery: false when it could not be sent (the waiting
  // callers then get a failed answer at once).
  using SendMessageHandler = std::function<bool(const std::shared_ptr<HVXBaseMessage>& message)>;
  // Called after each processed answer.
  using MessageResponseHandler = std::function<void()>;

  // Stores the collaborators; any may be null (a null heartbeat is not told, a null network
  // support reports no Wi-Fi, a null send handler sends nothing and fails the request). Never
  // null.
  static std::shared_ptr<HVXGetDependentRegistrationsCenter>
  initWithPushHandlerHeartbeatCenterNetworkSupportSendMessageHandlerBlockMessageResponseHandlerBlock(
      std::shared_ptr<HVXPushHandler> pushHandler, std::shared_ptr<::HVXDeviceHeartbeatCenter> heartbeatCenter,
      std::shared_ptr<PXNetworkSupport> networkSupport, SendMessageHandler sendMessageHandler,
      MessageResponseHandler messageResponseHandler);

  HVXGetDependentRegistrationsCenter(const HVXGetDependentRegistrationsCenter&) = delete;
  HVXGetDependentRegistrationsCenter& operator=(const HVXGetDependentRegistrationsCenter&) = delete;

  bool getDependentRegistrationsCompletionBlock(const Registration& registration, Completion completion) override;

  // The metric of one answer (PXQMTLogRegistrationGetDependentRegistrations).
  void _submitGDRReponseToQMTWithResultCodeError(int64_t resultCode, const std::optional<HVXError>& error);

  // The records waiting for an answer, none when no request is in flight; the completions
  // waiting under a record GUID.
  const std::optional<std::vector<Registration>>& currentGetDependentRegistrations() const {
    return currentGetDependentRegistrations_;
  }
  size_t waitingCompletionCount(const std::string& guid) const;

 private:
  HVXGetDependentRegistrationsCenter(std::shared_ptr<HVXPushHandler> pushHandler,
                                     std::shared_ptr<::HVXDeviceHeartbeatCenter> heartbeatCenter,
                                     std::shared_ptr<PXNetworkSupport> networkSupport,
                                     SendMessageHandler sendMessageHandler,
                                     MessageResponseHandler messageResponseHandler);

  std::shared_ptr<HVXBaseMessage> makeRequest(const Registration& registration);
  void handleResponse(const std::shared_ptr<HVXBaseMessage>& message, const std::optional<HVXError>& error,
                      int64_t resultCode, std::optional<hvx::ValueDictionary> response);

  std::shared_ptr<HVXPushHandler> pushHandler_;
  std::shared_ptr<::HVXDeviceHeartbeatCenter> heartbeatCenter_;
  std::shared_ptr<PXNetworkSupport> networkSupport_;
  SendMessageHandler sendMessageHandler_;
  MessageResponseHandler messageResponseHandler_;
  std::optional<std::vector<Registration>> currentGetDependentRegistrations_;
  std::optional<std::map<std::string, std::vector<Completion>>> currentGetDependentRegistrationBlocks_;
};

}  // namespace hvx::regcontroller
