#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "HVXAgent/accounts/api/AccountSendSide.h"
#include "HVXAgent/accounts/api/HVXDAccount.h"
#include "platform/error/HVXError.h"
#include "platform/messaging/HVXProtobuf.h"
#include "platform/messaging/HVXSendParameters.h"

class HVXDService;

namespace hvx::delivery {

// The account a fall-back goes through, looked up when the paired-device controller asks for
// one.
struct FallbackAccount {
  std::string serviceIdentifier;
  uint32_t adHocServiceType = 0;
  // The account's remote send of the copied parameters; the completion may be called several
  // times, the last with last call true.
  std::function<void(const HVXSendParameters& parameters, hvx::accounts::AccountMessageSend::Completion completion)>
      sendRemotely;
};
// None when the account is gone.
using FallbackAccountLookup = std::function<std::optional<FallbackAccount>()>;

struct LocalSendSettings {
  std::string topic;
  uint32_t dataProtectionClass = 0;
  // The account as the log lines name it.
  std::string accountLabel;
  // The service's ad hoc type is local (2 or 5): nothing falls back (class form).
  bool localAdHocService = false;
  FallbackAccountLookup fallbackAccount;
};

// One local send: hands the payload for every device of the local map to the paired-device
// delivery controller and keeps one result per device, where a device's fall-back through the
// server counts in place of its local result (a success of either makes the device succeed).
// The caller's completion is called once, as the last call, when every device is finished:
// (0, none) when every device succeeded, else the first failure (1 and an error carrying the
// device's response code, the fall-back's own result, or 2 when the account was gone). An empty
// local map completes at once with code 1. Created on any queue; every callback and all state
// on the main queue.
class LocalSendRequest : public std::enable_shared_from_this<LocalSendRequest> {
 public:
  static void start(HVXSendParameters parameters, const std::shared_ptr<HVXDService>& service,
                    const HVXDAccount::LocalDestinationMap& uriToLocalDestination,
                    const std::optional<hvx::Data>& data, const std::optional<HVXProtobuf>& protobuf,
                    LocalSendSettings settings, hvx::accounts::AccountMessageSend::Completion completion);

  // The topic usage metrics are filed under: the topic, or "<topic>-<first override>" with the
  // usage-budget identifier overrides sorted ignoring case.
  static std::string metricsTopic(const std::string& topic, const HVXSendParameters& parameters);

  LocalSendRequest(HVXSendParameters parameters, LocalSendSettings settings, uint64_t dataLength,
                   hvx::accounts::AccountMessageSend::Completion completion);

 private:
  struct Failure {
    int64_t code = 1;
    std::optional<HVXError> error;
    uint64_t order = 0;  // when it was recorded, to report the first
  };
  struct DeviceState {
    bool localFinished = false;
    bool succeeded = false;
    bool fallbackAttempted = false;
    bool fallbackRunning = false;
    std::optional<Failure> failure;
  };

  bool allowsFallback() const;
  void deviceCompleted(int64_t responseCode, const std::optional<std::string>& deviceID);
  void fallbackRequested(const std::string& destination, const std::optional<std::string>& deviceID);
  void fallbackCompleted(const std::string& deviceID, int64_t responseCode, const std::optional<HVXError>& error,
                         bool lastCall);
  void recordFailure(DeviceState& device, int64_t code, std::optional<HVXError> error);
  static bool finished(const DeviceState& device);
  void completeIfFinished();
  std::string pendingDescription() const;
  std::string fallbackDescription() const;

  HVXSendParameters parameters_;
  LocalSendSettings settings_;
  uint64_t dataLength_ = 0;
  std::map<std::string, DeviceState> devices_;
  uint64_t nextFailureOrder_ = 0;
  bool completed_ = false;
  hvx::accounts::AccountMessageSend::Completion completion_;

  void setUpDevices(const HVXDAccount::LocalDestinationMap& uriToLocalDestination);
};

}  // namespace hvx::delivery
