#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/value/Data.h"

namespace hvx {

// One engine call of a legacy session connection. States: 0 new (holds only the peer's data),
// 1 connection data requested (has a call ID), 2 starting, 3 started, 4 finished. Used on the
// connection's queue only.
class _HVXSessionConnectionInfo {
 public:
  static constexpr int64_t kStateNew = 0;
  static constexpr int64_t kStateDataRequested = 1;
  static constexpr int64_t kStateStarting = 2;
  static constexpr int64_t kStateStarted = 3;
  static constexpr int64_t kStateFinished = 4;

  const std::optional<hvx::Data>& remoteICEData() const { return remoteICEData_; }
  void setRemoteICEData(std::optional<hvx::Data> value) { remoteICEData_ = std::move(value); }
  const std::optional<hvx::Data>& localICEData() const { return localICEData_; }
  void setLocalICEData(std::optional<hvx::Data> value) { localICEData_ = std::move(value); }
  const std::optional<std::string>& localCN() const { return localCN_; }
  void setLocalCN(std::optional<std::string> value) { localCN_ = std::move(value); }
  const std::optional<std::string>& peerCN() const { return peerCN_; }
  void setPeerCN(std::optional<std::string> value) { peerCN_ = std::move(value); }
  uint32_t callID() const { return callID_; }
  void setCallID(uint32_t value) { callID_ = value; }
  int64_t state() const { return state_; }
  void setState(int64_t value) { state_ = value; }
  bool isFinished() const { return state_ == kStateFinished; }
  bool isBeingHandedOff() const { return isBeingHandedOff_; }
  void setIsBeingHandedOff(bool value) { isBeingHandedOff_ = value; }
  bool isAudioPaused() const { return false; }
  bool inviteNeedsDelivery() const { return inviteNeedsDelivery_; }
  void setInviteNeedsDelivery(bool value) { inviteNeedsDelivery_ = value; }
  const std::optional<hvx::Data>& localSKEData() const { return localSKEData_; }
  void setLocalSKEData(std::optional<hvx::Data> value) { localSKEData_ = std::move(value); }
  const std::optional<hvx::Data>& remoteSKEData() const { return remoteSKEData_; }
  void setRemoteSKEData(std::optional<hvx::Data> value) { remoteSKEData_ = std::move(value); }
  const std::optional<hvx::Data>& localCallInfoData() const { return localCallInfoData_; }
  void setLocalCallInfoData(std::optional<hvx::Data> value) { localCallInfoData_ = std::move(value); }
  const std::optional<hvx::Data>& remoteCallInfoData() const { return remoteCallInfoData_; }
  void setRemoteCallInfoData(std::optional<hvx::Data> value) { remoteCallInfoData_ = std::move(value); }

  // Records a packet outage of the peer at the current time of day.
  void _addRemotePacketOutage();
  // Forgets the outages more than `interval` seconds old (one exactly that old stays) and gives
  // the number left.
  uint32_t _numberOfOutagesSinceInterval(double interval);
  // The times, seconds of the time of day, oldest first (for tests and diagnostics).
  const std::vector<double>& remotePacketOutageTimes() const { return remotePacketOutageTimes_; }
  void addRemotePacketOutageAtForTesting(double time) { remotePacketOutageTimes_.push_back(time); }

  std::string description() const;

 private:
  std::optional<hvx::Data> remoteICEData_;
  std::optional<hvx::Data> localICEData_;
  std::optional<std::string> localCN_;
  std::optional<std::string> peerCN_;
  uint32_t callID_ = 0;
  int64_t state_ = kStateNew;
  bool isBeingHandedOff_ = false;
  std::vector<double> remotePacketOutageTimes_;
  bool inviteNeedsDelivery_ = false;
  std::optional<hvx::Data> localSKEData_;
  std::optional<hvx::Data> remoteSKEData_;
  std::optional<hvx::Data> localCallInfoData_;
  std::optional<hvx::Data> remoteCallInfoData_;
};

}  // namespace hvx
