#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

// A remote daemon instance: the 16 bytes of its UUID.
using HVXUTunInstanceID = std::array<uint8_t, 16>;

// One two-way map between service names and 16-bit stream IDs, valid for one running instance of
// the paired device's daemon. The connections of one peer share it from their priority queues;
// every operation but `description` holds the map's lock. A stream ID the map hands out lies in
// 1..65535.
class HVXUTunPeerServiceMap {
 public:
  // Files the simulated crash report of a conflicting association (process name, text).
  using CrashReporter = std::function<void(std::string_view, std::string_view)>;

  // Conflicting associations are a peer's doing, so their crash reports are limited to one per
  // this many seconds of the monotonic clock; the log line stays for each (docs/formats.md).
  static constexpr double kConflictReportIntervalSeconds = 300.0;

  // `reporter` files the crash reports; empty: the diagnostic reports directory.
  explicit HVXUTunPeerServiceMap(CrashReporter reporter = {});

  void setRemoteInstanceID(const HVXUTunInstanceID& instanceID);
  void associateServiceNameWithStreamIDRemoteInstanceIDRemoteInstanceIDChanged(const std::string& serviceName,
                                                                               uint16_t streamID,
                                                                               const HVXUTunInstanceID& instanceID,
                                                                               bool* remoteInstanceIDChanged);
  bool translateStreamIDToServiceNameRemoteInstanceIDRemoteInstanceIDChanged(uint16_t streamID,
                                                                             std::string* serviceName,
                                                                             const HVXUTunInstanceID& instanceID,
                                                                             bool* remoteInstanceIDChanged);
  bool translateServiceNameToStreamIDCreateIfNotFoundMappingCreatedRemoteInstanceIDRemoteInstanceIDChanged(
      const std::string& serviceName, uint16_t* streamID, bool createIfNotFound, bool* mappingCreated,
      const HVXUTunInstanceID& instanceID, bool* remoteInstanceIDChanged);
  // Forgets the name and its stream ID, in both directions; nothing when it is not mapped.
  void removeServiceName(const std::string& serviceName);
  uint64_t count() const;
  std::string description() const;

  // The UUID as upper-case text (8-4-4-4-12).
  static std::string instanceIDString(const HVXUTunInstanceID& instanceID);

 private:
  // Empties the maps when `instanceID` is not the held one; false then.
  bool checkInstanceLocked(const HVXUTunInstanceID& instanceID, bool* remoteInstanceIDChanged);
  void resetLocked();
  void reportConflictLocked(const std::string& text);

  mutable std::mutex lock_;
  HVXUTunInstanceID remoteInstanceID_{};
  std::unordered_map<std::string, uint16_t> serviceNameToStreamIDMap_;
  std::unordered_map<uint16_t, std::string> streamIDToServiceNameMap_;
  uint16_t nextStreamID_ = 1;
  std::optional<double> lastConflictReportTime_;
  CrashReporter crashReporter_;
};
