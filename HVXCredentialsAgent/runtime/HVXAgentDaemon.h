#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "HVXCredentialsAgent/runtime/HVXAgentIPCServer.h"
#include "HVXCredentialsAgent/runtime/HVXAgentLoader.h"
#include "HVXCredentialsAgent/runtime/HVXAgentProfile.h"
#include "platform/system/PLSApplicationStateMonitor.h"

// The agent object: refuses to start while the system shuts down, watches application states,
// keeps the agent's loaders by unique ID and, when the registry is empty 30 s after a removal,
// ends the process. Main queue.
class HVXAgentDaemon : public std::enable_shared_from_this<HVXAgentDaemon> {
 public:
  static constexpr double kIdleExitSeconds = 30;

  // The start-up sequence: null (with a warning) while the system is shutting down; else the
  // monitor set up, the server accepting, then `makeServiceInterface` run.
  static std::shared_ptr<HVXAgentDaemon> create(const HVXAgentProfile& profile,
                                                std::shared_ptr<HVXAgentIPCServer> server,
                                                std::function<void()> makeServiceInterface,
                                                std::shared_ptr<PLSApplicationStateMonitor> stateMonitor = nullptr);

  void shutdown();
  // Denies further grant requests, flushes the preferences and ends the process with 0.
  void terminate();
  void logState() {}
  void pidSuspended(int32_t pid);
  // One change of the application-state monitor (its handler calls it).
  void applicationStateChanged(const hvx::ValueDictionary& change);

  // A loader without a unique ID or with one already registered is ignored. The first loader
  // takes the registry network token, which stays until the process ends.
  void addLoader(const std::shared_ptr<HVXAgentLoader>& loader);
  void removeLoaderForUniqueID(const std::string& uniqueID);
  void removeLoadersForUniqueIDs(const std::set<std::string>& uniqueIDs);
  std::shared_ptr<HVXAgentLoader> loaderForUniqueID(const std::string& uniqueID) const;
  // Arms the idle check: kIdleExitSeconds later, an empty registry ends the process.
  void terminateAfterDelayIfIdle();
  size_t loaderCount() const { return loaders_.size(); }

  const std::shared_ptr<HVXAgentIPCServer>& server() const { return server_; }

  HVXAgentDaemon(const HVXAgentProfile& profile, std::shared_ptr<HVXAgentIPCServer> server);

 private:
  const HVXAgentProfile profile_;
  const std::shared_ptr<HVXAgentIPCServer> server_;
  std::shared_ptr<PLSApplicationStateMonitor> stateMonitor_;
  std::map<std::string, std::shared_ptr<HVXAgentLoader>> loaders_;
  bool registryTokenTaken_ = false;
};
