/*
 * Turns a local client's load request into a running loader and its result into one reply
 * dictionary. The request is decoded first, and a refusal is answered on the spot without making a
 * loader. Otherwise the reply moves into a shared reply-once object held by the loader's
 * completion, so either the completion sends the result or the destruction of the last holder
 * sends an error. The loader gets its options before it is started, and is then registered with
 * the agent if there is one.
 */
#include "HVXRemoteURLConnectionAgent/HVXRemoteURLLocalRequests.h"

#include <utility>

#include "HVXRemoteURLConnectionAgent/HVXRemoteURLArchives.h"
#include "platform/device/NetworkChangeNotifier.h"
#include "platform/log/LogHandle.h"
#include "platform/log/QLLog.h"

namespace {

constexpr hvx::LogHandle kRemoteLoadingLog = OSLogHandleForHVXCategory("RemoteLoading");

const char* remoteURLLocalYesNo(bool value) { return value ? "YES" : "NO"; }

// The one reply of a local request: whatever happens to its loader, the client hears once; an
// unanswered request is answered with an error when the last holder lets go.
class HVXRemoteURLLocalReplyOnce {
 public:
  explicit HVXRemoteURLLocalReplyOnce(HVXRemoteURLLocalReply reply) : reply_(std::move(reply)) {}
  // Does nothing after a send, because send() leaves reply_ empty. It acts only when the
  // completion was destroyed without being called.
  ~HVXRemoteURLLocalReplyOnce() {
    if (reply_) {
      QLWarn(kRemoteLoadingLog, "URL load ended without completing; answering with an error");
      send({{"error", HVXRemoteURLErrorArchive(kHVXRemoteURLErrorNotCompleted, "the load ended without completing")}});
    }
  }
  HVXRemoteURLLocalReplyOnce(const HVXRemoteURLLocalReplyOnce&) = delete;
  HVXRemoteURLLocalReplyOnce& operator=(const HVXRemoteURLLocalReplyOnce&) = delete;

  // Empties reply_ before calling out, so a second send, even one made from inside the reply,
  // finds nothing to call. The explicit null is needed because a moved-from std::function is left
  // in an unspecified state.
  void send(const hvx::ValueDictionary& keys) {
    HVXRemoteURLLocalReply reply = std::move(reply_);
    reply_ = nullptr;
    if (reply) reply(keys);
  }

 private:
  // Non-empty exactly as long as the client is still owed its answer.
  HVXRemoteURLLocalReply reply_;
};

}  // namespace

std::shared_ptr<HVXRemoteAgentURLLoader> HVXServeRemoteURLLocalRequest(
    const hvx::ValueDictionary& dictionary, HVXRemoteURLLocalReply reply,
    const platform::RemoteURLConnectionEnvironment& environment, const std::shared_ptr<HVXAgentDaemon>& agent) {
  std::string reason;
  std::optional<HVXRemoteURLLocalRequest> local = HVXDecodeRemoteURLLocalRequest(dictionary, &reason);
  if (!local) {
    QLWarn(kRemoteLoadingLog, "Refused URL request: %@", reason);
    // The reply is called directly here: it has not yet been handed to the reply-once object, and
    // this path returns before that happens.
    reply({{"error", HVXRemoteURLErrorArchive(kHVXRemoteURLErrorBadRequest, reason)}});
    return nullptr;
  }
  QLLog(kRemoteLoadingLog, "Decoded URL request: %@", local->request.url);
  QLLog(kRemoteLoadingLog, " Try force cell: %@", remoteURLLocalYesNo(local->tryForceCellular));
  QLLog(kRemoteLoadingLog, " Always force cell: %@", remoteURLLocalYesNo(local->alwaysForceCellular));
  QLLog(kRemoteLoadingLog, " requireHVXHost: %@", remoteURLLocalYesNo(local->requireHVXHost));
  QLLog(kRemoteLoadingLog, " data usage identifier: %@", local->dataUsageBundleIdentifier);
  QLLog(kRemoteLoadingLog, " shouldUsePipelining: %@", remoteURLLocalYesNo(local->shouldUsePipelining));
  QLLog(kRemoteLoadingLog, " concurrentConnections: %d", static_cast<int64_t>(local->concurrentConnections));
  QLLog(kRemoteLoadingLog, " disableKeepAlive: %@", remoteURLLocalYesNo(local->disableKeepAlive));
  QLLog(kRemoteLoadingLog, " keepAliveWifi: %@", std::to_string(local->keepAliveWifi));
  QLLog(kRemoteLoadingLog, " keepAliveCell: %@", std::to_string(local->keepAliveCell));

  // Shared because std::function needs a copyable callable and the reply-once object cannot be
  // copied. This function's own reference lasts until it returns, so the fallback error cannot be
  // sent before then.
  auto once = std::make_shared<HVXRemoteURLLocalReplyOnce>(std::move(reply));
  // Copied out before the request is moved into the loader; the completion still needs the URL for
  // its log.
  const std::string url = local->request.url;
  const std::string bundle = local->dataUsageBundleIdentifier;
  std::shared_ptr<HVXRemoteAgentURLLoader> loader = HVXRemoteAgentURLLoader::create(
      std::move(local->request),
      [once, url, bundle](std::optional<platform::RemoteURLResponse> response, int64_t status,
                          std::optional<hvx::Data> data, std::optional<platform::RemoteURLLoadError> error) {
        QLLog(kRemoteLoadingLog, "Finished loading request: %@", url);
        QLLog(kRemoteLoadingLog, " Data Usage identifier: %@", bundle);
        QLLog(kRemoteLoadingLog, "              Response: %@", response ? response->url : std::string("(none)"));
        // Logs 0 both for absent data and for empty data. The reply tells them apart: "resultData"
        // is present for empty data and missing when there was none.
        QLLog(kRemoteLoadingLog, "     ResultData Length: %d", static_cast<int64_t>(data ? data->size() : 0));
        QLLog(kRemoteLoadingLog, "            StatusCode: %d", status);
        QLLog(kRemoteLoadingLog, "                 Error: %@", error ? error->description : std::string("(none)"));
        // Link qualities go to the log only; the reply is the same with or without a notifier.
        if (std::shared_ptr<NetworkChangeNotifier> notifier = NetworkChangeNotifier::sharedInstance()) {
          QLLog(kRemoteLoadingLog, "     Cell Link Quality: %d",
                notifier->linkQualityForInterfaceType(NetworkChangeNotifier::kInterfaceTypeCellular));
          QLLog(kRemoteLoadingLog, "     WiFi Link Quality: %d",
                notifier->linkQualityForInterfaceType(NetworkChangeNotifier::kInterfaceTypeWiFi));
        }
        hvx::ValueDictionary keys;
        // Moves the bytes out, so this has to come after the length is logged.
        if (data) keys.set("resultData", hvx::Value(std::move(*data)));
        if (response) keys.set("response", HVXRemoteURLResponseArchive(*response));
        if (error) {
          keys.set("error", HVXRemoteURLErrorArchive(error->code, error->description, error->curlCode, error->domain));
        }
        // Set on success and failure alike, unlike the other keys, which appear only when there is
        // something to carry.
        keys.set("statusCode", hvx::Value(status));
        once->send(keys);
      },
      environment, agent);
  loader->setShouldUsePipelining(local->shouldUsePipelining);
  loader->setConcurrentConnections(local->concurrentConnections);
  loader->setDisableKeepAlive(local->disableKeepAlive);
  loader->setKeepAliveWifi(local->keepAliveWifi);
  loader->setKeepAliveCell(local->keepAliveCell);
  loader->setForceCellularIfPossible(local->tryForceCellular);
  loader->setAlwaysForceCellular(local->alwaysForceCellular);
  loader->setBundleIdentifierForDataUsage(local->dataUsageBundleIdentifier);
  loader->setRequireHVXHost(local->requireHVXHost);
  loader->load();
  if (agent) agent->addLoader(loader);
  return loader;
}
