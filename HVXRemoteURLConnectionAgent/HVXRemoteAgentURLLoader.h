#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "HVXCredentialsAgent/runtime/HVXAgentDaemon.h"
#include "HVXCredentialsAgent/runtime/HVXAgentLoader.h"
#include "platform/urlconnection/QLRemoteURLConnection.h"

// One HTTP load of the URL-connection agent: it wraps one QLRemoteURLConnection, carries the
// load's options and reports the result to its block; when the connection completes it
// unregisters itself from the agent object. Main queue.
class HVXRemoteAgentURLLoader : public HVXAgentLoader, public std::enable_shared_from_this<HVXRemoteAgentURLLoader> {
 public:
  using Block = platform::QLRemoteURLConnection::Completion;

  // `agent` may be null (nothing to unregister from).
  static std::shared_ptr<HVXRemoteAgentURLLoader> create(platform::RemoteURLRequest request, Block block,
                                                         platform::RemoteURLConnectionEnvironment environment,
                                                         std::weak_ptr<HVXAgentDaemon> agent);

  std::string uniqueID() const override { return uniqueID_; }
  bool hasBlock() const { return static_cast<bool>(block_); }
  const platform::RemoteURLRequest& request() const { return request_; }

  void setBundleIdentifierForDataUsage(std::string value) { bundleIdentifierForDataUsage_ = std::move(value); }
  const std::string& bundleIdentifierForDataUsage() const { return bundleIdentifierForDataUsage_; }
  bool requireHVXHost() const { return requireHVXHost_; }
  bool forceCellularIfPossible() const { return forceCellularIfPossible_; }
  bool alwaysForceCellular() const { return alwaysForceCellular_; }
  void setRequireHVXHost(bool value) { requireHVXHost_ = value; }
  void setForceCellularIfPossible(bool value) { forceCellularIfPossible_ = value; }
  void setAlwaysForceCellular(bool value) { alwaysForceCellular_ = value; }
  void setShouldUsePipelining(bool value) { shouldUsePipelining_ = value; }
  void setConcurrentConnections(int32_t value) { concurrentConnections_ = value; }
  void setDisableKeepAlive(bool value) { disableKeepAlive_ = value; }
  void setKeepAliveWifi(int32_t value) { keepAliveWifi_ = value; }
  void setKeepAliveCell(int32_t value) { keepAliveCell_ = value; }

  // Starts the load once.
  void load();
  // Drops the block and cancels the connection; the loader stays registered.
  void cancel();
  // A result, from the connection or from the paired device: the block once (when it is still
  // set), then the loader leaves the agent object's registry.
  void finish(std::optional<platform::RemoteURLResponse> response, int64_t status, std::optional<hvx::Data> data,
              std::optional<platform::RemoteURLLoadError> error);

  // The connection while loading (options visible to tests); null before load.
  const std::shared_ptr<platform::QLRemoteURLConnection>& connection() const { return remoteURLConnection_; }

 private:
  HVXRemoteAgentURLLoader(platform::RemoteURLRequest request, Block block,
                          platform::RemoteURLConnectionEnvironment environment, std::weak_ptr<HVXAgentDaemon> agent);

  Block block_;
  platform::RemoteURLRequest request_;
  std::string bundleIdentifierForDataUsage_;
  std::shared_ptr<platform::QLRemoteURLConnection> remoteURLConnection_;
  const std::string uniqueID_;
  bool requireHVXHost_ = false;
  bool forceCellularIfPossible_ = false;
  bool alwaysForceCellular_ = false;
  bool shouldUsePipelining_ = false;
  int32_t concurrentConnections_ = 0;
  bool disableKeepAlive_ = false;
  int32_t keepAliveWifi_ = 0;
  int32_t keepAliveCell_ = 0;
  const platform::RemoteURLConnectionEnvironment environment_;
  const std::weak_ptr<HVXAgentDaemon> agent_;
};
