/*
 * Runs one HTTP load on a QLRemoteURLConnection and hands its result to a block at most once.
 * Options set on the loader reach the connection only inside load(), so they have to be set before
 * it. A result comes to finish() from the connection's completion or from another holder of the
 * loader, and finish() then takes the loader out of the agent object's registry if that object
 * still exists.
 */
#include "HVXRemoteURLConnectionAgent/HVXRemoteAgentURLLoader.h"

#include "platform/guid/StringGUID.h"
#include "platform/log/LogHandle.h"
#include "platform/log/QLLog.h"

namespace {

constexpr hvx::LogHandle kURLLoaderLog = OSLogHandleForHVXCategory("URLLoading");

}  // namespace

std::shared_ptr<HVXRemoteAgentURLLoader> HVXRemoteAgentURLLoader::create(platform::RemoteURLRequest request, Block block,
                                                                         platform::RemoteURLConnectionEnvironment environment,
                                                                         std::weak_ptr<HVXAgentDaemon> agent) {
  return std::shared_ptr<HVXRemoteAgentURLLoader>(
      new HVXRemoteAgentURLLoader(std::move(request), std::move(block), std::move(environment), std::move(agent)));
}

HVXRemoteAgentURLLoader::HVXRemoteAgentURLLoader(platform::RemoteURLRequest request, Block block,
                                                 platform::RemoteURLConnectionEnvironment environment,
                                                 std::weak_ptr<HVXAgentDaemon> agent)
    : block_(std::move(block)),
      request_(std::move(request)),
      uniqueID_(StringGUID()),
      environment_(std::move(environment)),
      agent_(std::move(agent)) {
  QLLog(kURLLoaderLog, "Creating loader with request: %@", request_.url);
}

void HVXRemoteAgentURLLoader::load() {
  // The connection doubles as the "started" mark and is not reset afterwards, so a second call
  // returns here even after cancel() or a finished load.
  if (remoteURLConnection_) return;
  // The completion holds the loader, so it lives until the load ends.
  std::shared_ptr<HVXRemoteAgentURLLoader> self = shared_from_this();
  remoteURLConnection_ = platform::QLRemoteURLConnection::create(
      request_,
      [self](std::optional<platform::RemoteURLResponse> response, int64_t status, std::optional<hvx::Data> data,
             std::optional<platform::RemoteURLLoadError> error) {
        self->finish(std::move(response), status, std::move(data), std::move(error));
      },
      environment_);
  remoteURLConnection_->setShouldUsePipelining(shouldUsePipelining_);
  remoteURLConnection_->setConcurrentConnections(concurrentConnections_);
  remoteURLConnection_->setDisableKeepAlive(disableKeepAlive_);
  remoteURLConnection_->setKeepAliveWifi(keepAliveWifi_);
  remoteURLConnection_->setKeepAliveCell(keepAliveCell_);
  remoteURLConnection_->setBundleIdentifierForDataUsage(bundleIdentifierForDataUsage_);
  remoteURLConnection_->setForceCellularIfPossible(forceCellularIfPossible_);
  remoteURLConnection_->setAlwaysForceCellular(alwaysForceCellular_);
  remoteURLConnection_->setRequireHVXHost(requireHVXHost_);
  remoteURLConnection_->load();
}

void HVXRemoteAgentURLLoader::finish(std::optional<platform::RemoteURLResponse> response, int64_t status,
                                     std::optional<hvx::Data> data, std::optional<platform::RemoteURLLoadError> error) {
  // The block is taken first, so a second result finds none.
  Block block = std::move(block_);
  // Moving from a callable does not promise to leave it empty, so the null is set explicitly;
  // hasBlock() and a second finish() depend on it.
  block_ = nullptr;
  // The block runs before the loader is unregistered, so the registry entry is still there while
  // it runs.
  if (block) block(std::move(response), status, std::move(data), std::move(error));
  // Reached even when the block was already gone, so a completion that follows cancel() still
  // unregisters the loader.
  if (std::shared_ptr<HVXAgentDaemon> agent = agent_.lock()) agent->removeLoaderForUniqueID(uniqueID_);
}

void HVXRemoteAgentURLLoader::cancel() {
  QLLog(kURLLoaderLog, "Cancelling URL request: %@  (%p)", request_.url, static_cast<const void*>(this));
  // Dropped before the connection is cancelled, so a completion set off by the cancel finds no
  // block to call.
  block_ = nullptr;
  if (remoteURLConnection_) remoteURLConnection_->cancel();
}
