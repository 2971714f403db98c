#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "platform/weaklink/QLWeakLinkedClass.h"

// The Wi-Fi service's manager, an optional component looked up by class name at run time
// ("UTLWiFiManager" of the library "Utilara"). The link manager holds Wi-Fi up through it: it
// registers as a wake-on-wireless client and adds an auto-association token. Any thread.
class UTLWiFiManager : public QLWeakLinkedClass {
 public:
  static constexpr const char* kClassName = "UTLWiFiManager";
  static constexpr const char* kLibraryName = "Utilara";

  // The registered manager; null when the component is absent.
  static std::shared_ptr<UTLWiFiManager> sharedInstance();

  virtual bool isWiFiEnabled() const = 0;
  virtual void addWoWClient(const std::string& client) = 0;
  virtual void removeWoWClient(const std::string& client) = 0;
  virtual void addWiFiAutoAssociationClientToken(const std::string& token) = 0;
  virtual void removeWiFiAutoAssociationClientToken(const std::string& token) = 0;
};

namespace hvx::links {

// This system's Wi-Fi manager: Wi-Fi is enabled while the device fact "isWiFiEnabled" holds (or
// as a test sets it); the clients and tokens are only recorded and logged, since nothing on this
// platform holds Wi-Fi up on request.
class RecordingWiFiManager final : public ::UTLWiFiManager {
 public:
  bool isWiFiEnabled() const override;
  void addWoWClient(const std::string& client) override;
  void removeWoWClient(const std::string& client) override;
  void addWiFiAutoAssociationClientToken(const std::string& token) override;
  void removeWiFiAutoAssociationClientToken(const std::string& token) override;

  void setWiFiEnabledForTesting(std::optional<bool> enabled);
  std::set<std::string> wowClients() const;
  std::set<std::string> autoAssociationTokens() const;

 private:
  mutable std::mutex mutex_;
  std::optional<bool> enabledOverride_;
  std::set<std::string> wowClients_;
  std::set<std::string> tokens_;
};

// Registers a RecordingWiFiManager under the component's names; it is returned too.
std::shared_ptr<RecordingWiFiManager> registerRecordingWiFiManager();

}  // namespace hvx::links
