/*
 * Holds what has been gathered for one alert between the first request and the moment it is
 * posted. The notification center creates it, adds to it as more requests come in, and reads it
 * back when it builds the alert text and the answer handler.
 */
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "HVXAgent/authentication/api/HVXVexloIDNotificationCenter.h"

namespace hvx::authentication {

// One pending account alert: the aliases it is about, the other device, the requesters and
// their completions (alias-available alerts only). The sets keep the order of first insertion.
// Main queue.
class HVXVexloIDNotification {
 public:
  using Completion = ::HVXVexloIDNotificationCenter::AvailableCompletion;

  void addAlias(const std::optional<std::string>& alias);
  void addServiceType(const std::optional<std::string>& serviceType);
  void addSession(const std::string& session);
  // Does not add the session to sessions(); the center calls addSession as well, and its answer
  // handler walks that list to find the blocks.
  void addCompletionBlockForSession(Completion block, const std::string& session);

  const std::string& vexloID() const { return vexloID_; }
  void setVexloID(std::string value) { vexloID_ = std::move(value); }
  const std::string& deviceName() const { return deviceName_; }
  void setDeviceName(std::string value) { deviceName_ = std::move(value); }
  const std::string& deviceModel() const { return deviceModel_; }
  void setDeviceModel(std::string value) { deviceModel_ = std::move(value); }
  const std::vector<std::string>& aliases() const { return aliases_; }
  const std::vector<std::string>& sessions() const { return sessions_; }
  const std::vector<std::string>& serviceTypes() const { return serviceTypes_; }
  const std::map<std::string, Completion>& sessionToBlockMap() const { return sessionToBlockMap_; }
  // An exact comparison, so letter case and number format matter.
  bool hasAlias(const std::string& alias) const;

 private:
  // Keeps the vector free of duplicates with a linear search.
  static void addOnce(std::vector<std::string>& set, const std::string& value);

  std::string vexloID_;
  std::string deviceName_;
  std::string deviceModel_;
  std::vector<std::string> aliases_;
  std::vector<std::string> sessions_;
  std::vector<std::string> serviceTypes_;
  // Keyed by session. A session that gave no completion is in sessions_ but not here.
  std::map<std::string, Completion> sessionToBlockMap_;
};

}  // namespace hvx::authentication
