#pragma once

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "HVXAgent/accounts/api/HVXCurrentDevice.h"
#include "HVXAgent/accounts/api/HVXDAccountController.h"
#include "tests/HVXAgent/accounts/fakes/StubAccountController.h"
#include "tests/HVXAgent/accounts/fakes/StubCurrentDevice.h"
#include "HVXAgent/core/HVXDService.h"
#include "HVXAgent/core/api/DaemonCompanionRequests.h"
#include "HVXAgent/core/clients/BroadcastQueueHooks.h"
#include "HVXAgent/delivery/api/HVXCadenzInterface.h"
#include "tests/HVXAgent/delivery/fakes/StubCadenzInterface.h"
#include "HVXAgent/links/inert/InertRZLinkManager.h"
#include "HVXAgent/sessions/api/HVXDSessionController.h"
#include "HVXAgent/tunnel/api/HVXUTunController.h"
#include "tests/HVXAgent/sessions/fakes/RecordingSessionController.h"
#include "tests/HVXAgent/tunnel/fakes/RecordingUTunController.h"

namespace clients_test {

// What the registry asked of its neighbours, in order, as "<object>.<operation>[ argument]".
// The test's thread only.
struct NeighbourCalls {
  std::vector<std::string> calls;
  void note(std::string call) { calls.push_back(std::move(call)); }
  bool has(const std::string& call) const {
    for (const std::string& c : calls) {
      if (c == call) return true;
    }
    return false;
  }
};

// An account registry holding the accounts a test gives it, per service identifier.
class FakeAccountController final : public hvx::testing::StubAccountController {
 public:
  explicit FakeAccountController(std::shared_ptr<NeighbourCalls> calls) : calls_(std::move(calls)) {}

  std::map<std::string, AccountList> accountsByService;
  std::map<std::string, std::shared_ptr<HVXDAccount>> byUniqueID;
  std::set<std::string> enabled;
  bool failLookups = false;  // accountsOnService throws, as a broken registry would

  AccountList accounts() const override {
    AccountList all;
    for (const auto& entry : accountsByService) all.insert(all.end(), entry.second.begin(), entry.second.end());
    return all;
  }
  AccountList accountsOnService(const std::shared_ptr<HVXDService>& service) const override {
    if (failLookups) throw std::runtime_error("account lookup failed");
    if (!service) return {};
    auto found = accountsByService.find(service->identifier());
    return found == accountsByService.end() ? AccountList() : found->second;
  }
  std::shared_ptr<HVXDAccount> accountWithUniqueID(const std::string& uniqueID) const override {
    auto found = byUniqueID.find(uniqueID);
    return found == byUniqueID.end() ? nullptr : found->second;
  }
  std::vector<std::string> enabledAccounts() const override { return {enabled.begin(), enabled.end()}; }
  bool isEnabledAccount(const std::optional<std::string>& uniqueID) const override {
    return uniqueID && enabled.count(*uniqueID);
  }
  bool accountsLoaded() const override { return true; }
  void nimbroSignOut() override { calls_->note("accounts.nimbroSignOut"); }
  void setShouldSupressRepairLogic(bool suppress) override {
    calls_->note(suppress ? "accounts.setShouldSupressRepairLogic YES" : "accounts.setShouldSupressRepairLogic NO");
  }
  void kickNimbroRepairLogic() override { calls_->note("accounts.kickNimbroRepairLogic"); }

 private:
  std::shared_ptr<NeighbourCalls> calls_;
};

class FakeCurrentDevice final : public hvx::testing::StubCurrentDevice {};

inline std::shared_ptr<hvx::sessions::testing::RecordingSessionController> notingSessionController(std::shared_ptr<NeighbourCalls> calls) {
  auto controller = std::make_shared<hvx::sessions::testing::RecordingSessionController>();
  controller->onCleanupSessionsForClient = [calls](const std::string& listenerID) {
    calls->note("sessions.cleanupSessionsForClient " + listenerID);
  };
  return controller;
}

inline std::shared_ptr<hvx::tunnel::testing::RecordingUTunController> notingTunnelController(std::shared_ptr<NeighbourCalls> calls) {
  auto controller = std::make_shared<hvx::tunnel::testing::RecordingUTunController>();
  controller->onCall = [calls](const std::string& call) { calls->note("tunnel." + call); };
  return controller;
}

class RecordingLinkManager final : public hvx::links::InertRZLinkManager {
 public:
  explicit RecordingLinkManager(std::shared_ptr<NeighbourCalls> calls) : calls_(std::move(calls)) {}
  void clientInstancesRemoved() override { calls_->note("links.clientInstancesRemoved"); }

 private:
  std::shared_ptr<NeighbourCalls> calls_;
};

class RecordingCadenzInterface final : public hvx::testing::StubCadenzInterface {
 public:
  explicit RecordingCadenzInterface(std::shared_ptr<NeighbourCalls> calls) : calls_(std::move(calls)) {}
  void setInitialSyncInProgress(bool inProgress) override {
    calls_->note(std::string("budget.setInitialSyncInProgress ") + (inProgress ? "YES" : "NO"));
  }
  void setReunionSyncInProgress(bool inProgress) override {
    calls_->note(std::string("budget.setReunionSyncInProgress ") + (inProgress ? "YES" : "NO"));
  }

 private:
  std::shared_ptr<NeighbourCalls> calls_;
};

template <typename... Arguments>
void recordingCompanionIgnore(const Arguments&...) {}

// The companion request handlers as the registry sees them: told when a local-pairing client
// leaves; their requests do nothing.
class RecordingCompanionRequests final : public hvx::core::DaemonCompanionRequests {
 public:
  explicit RecordingCompanionRequests(std::shared_ptr<NeighbourCalls> calls) : calls_(std::move(calls)) {}
#define HVX_RECORDING_COMPANION_REQUEST(method, ...)                                                     \
  void HVX_PP_HANDLER(method, __VA_ARGS__)(HVX_PP_PARAMS(__VA_ARGS__) __VA_OPT__(, ) const QLMessageContext&) \
      override {                                                                                        \
    __VA_OPT__(recordingCompanionIgnore(HVX_PP_NAMES(__VA_ARGS__));)                                    \
  }
  HVX_DAEMON_COMPANION_REQUESTS(HVX_RECORDING_COMPANION_REQUEST)
#undef HVX_RECORDING_COMPANION_REQUEST
  void localPairingClientRemoved(const QLLocalObject*) override { calls_->note("companion.localPairingClientRemoved"); }
  // No session takes a handed-in descriptor here: it closes with the handle.
  void braskObjectObjectContextMessageContext(hvx::UniqueFd, const std::optional<hvx::ValueDictionary>&,
                                              const QLMessageContext&) override {}

 private:
  std::shared_ptr<NeighbourCalls> calls_;
};

// The broadcast queues as the registry sees them: records each reset and flush.
class RecordingBroadcastQueueHooks final : public hvx::core::BroadcastQueueHooks {
 public:
  struct Flush {
    std::set<std::string> services;
    std::set<std::string> existingServices;
  };
  std::vector<std::set<std::string>> resets;
  std::vector<Flush> flushes;

  void _resetBroadcastQueuesForServices(const std::set<std::string>& services) override { resets.push_back(services); }
  void _flushBroadcastQueuesForServicesExistingServices(const std::set<std::string>& services,
                                                        const std::set<std::string>& existingServices) override {
    flushes.push_back({services, existingServices});
  }
};

}  // namespace clients_test
