#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "platform/runtime/Queue.h"
#include "platform/value/Value.h"

// This device's information and the paired device's, through the daemon.
class HVXPairedDeviceManager {
 public:
  using DeviceInfoCompletion = std::function<void(const std::optional<hvx::ValueDictionary>& info)>;
  // How long getLocalDeviceInfo waits for the daemon's answer.
  static constexpr double kAnswerSeconds = 10;

  static std::shared_ptr<HVXPairedDeviceManager> sharedInstance();

  // Asks the daemon (getLocalDeviceInfo) and calls `completion` once on `queue` with its answer
  // (the localDeviceInfo: event), or with none when the daemon cannot be asked or does not
  // answer within kAnswerSeconds.
  void getLocalDeviceInfoWithCompletionBlockQueue(DeviceInfoCompletion completion, platform::Queue queue);
  // Records the paired device's information (setPairedDeviceInfo:); nothing is answered.
  void setPairedDeviceInfo(const hvx::ValueDictionary& info);
};
