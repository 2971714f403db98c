// Feeds the URL agent's service interface the paired device's messages: the first byte picks the
// sender's compatibility version (plain or keyed archives) and whether the message comes from
// the default paired device; the rest is the message as it travels (gzip or not). A load
// response is pointed at a loader this agent sent, so that its header, URL and error archives
// are read; a load that starts is faked and finished with a canned result. Whatever the input,
// each response the interface sends must decode, with archives that read back, and a load may
// start only for a request with a URL.
#include <cstdlib>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "HVXCredentialsAgent/runtime/HVXAgentDaemon.h"
#include "HVXCredentialsAgent/runtime/HVXAgentIPCServer.h"
#include "HVXCredentialsAgent/runtime/HVXAgentMessageContainer.h"
#include "HVXCredentialsAgent/runtime/HVXAgentProfile.h"
#include "HVXRemoteURLConnectionAgent/HVXRemoteURLConnectionDaemonHVXInterface.h"
#include "HVXRemoteURLConnectionAgent/HVXRemoteURLConnectionKeys.h"
#include "HVXRemoteURLConnectionAgent/HVXRemoteURLWireArchives.h"
#include "fuzz/support/PrepareProcess.h"
#include "platform/process/Process.h"
#include "platform/runtime/TestEngine.h"

namespace {

constexpr const char* kPeerMessageFuzzFromID = "device:B0C0B0C0-2222-4222-8222-00000000000B";

const hvx::Data* peerMessageFuzzData(const hvx::ValueDictionary& message, std::string_view key) {
  const hvx::Value* value = message.find(key);
  return value ? value->dataValue() : nullptr;
}

// What the interface sends must be a message the paired device reads.
void peerMessageFuzzCheckSent(const hvx::Data& data) {
  std::optional<hvx::ValueDictionary> message = HVXAgentDecodeMessage(data);
  if (!message) std::abort();
  const hvx::Value* command = message->find(HVXRemoteURLConnectionKeyCommand);
  if (!command || !command->uint64Value()) std::abort();
  if (*command->uint64Value() != kHVXRemoteURLConnectionCommandLoadResponse) return;
  if (const hvx::Data* headers = peerMessageFuzzData(*message, HVXRemoteURLConnectionKeyHeaders);
      headers && !headers->empty() && !HVXUnarchiveRemoteURLHeaderFields(*headers, nullptr)) {
    std::abort();
  }
  if (const hvx::Data* url = peerMessageFuzzData(*message, HVXRemoteURLConnectionKeyURL);
      url && !url->empty() && !HVXUnarchiveRemoteURL(*url, nullptr)) {
    std::abort();
  }
  const hvx::Data* error = peerMessageFuzzData(*message, HVXRemoteURLConnectionKeyResponseError);
  if (!error || (!error->empty() && !HVXUnarchiveRemoteURLError(*error, nullptr))) std::abort();
}

class PeerMessageFuzzPort : public HVXRemoteURLServicePort {
 public:
  bool sendDataToDestinationsPriorityOptionsIdentifierError(const hvx::Data& data, const std::set<std::string>&,
                                                            int64_t priority, const hvx::ValueDictionary&,
                                                            std::string* identifier, std::optional<HVXError>*) override {
    if (priority != kHVXRemoteURLConnectionMessagePriority) std::abort();
    peerMessageFuzzCheckSent(data);
    if (identifier) *identifier = "fuzz-send-" + std::to_string(++sends);
    return true;
  }
  std::vector<HVXServiceDevice> devices() const override {
    HVXServiceDevice device;
    device.uniqueID = "B0C0B0C0-2222-4222-8222-00000000000B";
    device.isDefaultPairedDevice = true;
    device.serviceMinCompatibilityVersion = version;
    return {device};
  }
  std::optional<HVXServiceDevice> deviceForFromID(const std::string&) const override { return devices().front(); }

  int64_t version = 2;
  int sends = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = [] {
    hvx::fuzz::prepareProcess();
    platform::Process::setExitHookForTesting([](int) {});
    return true;
  }();
  (void)quiet;
  if (size < 1) return 0;
  platform::TestEngine engine;
  auto port = std::make_shared<PeerMessageFuzzPort>();
  port->version = data[0] & 0x0F;
  const std::string fromID = (data[0] & 0x80) ? std::string("mailto:fuzz@example.com") : kPeerMessageFuzzFromID;
  auto agent = std::make_shared<HVXAgentDaemon>(HVXRemoteURLConnectionAgentProfile(),
                                                HVXAgentIPCServer::create(HVXRemoteURLConnectionAgentProfile()));
  std::vector<std::shared_ptr<HVXRemoteAgentURLLoader>> started;
  std::shared_ptr<HVXRemoteURLConnectionDaemonHVXInterface> interface = HVXRemoteURLConnectionDaemonHVXInterface::create(
      port, platform::RemoteURLConnectionEnvironment{}, [agent] { return agent; },
      [&started](const std::shared_ptr<HVXRemoteAgentURLLoader>& loader) {
        if (loader->request().url.empty()) std::abort();
        started.push_back(loader);
      });

  // A loader this agent sent to the paired device, for a load response to complete.
  platform::RemoteURLRequest request;
  request.url = "http://192.0.2.1/";
  std::shared_ptr<HVXRemoteAgentURLLoader> sent = HVXRemoteAgentURLLoader::create(
      request, [](std::optional<platform::RemoteURLResponse>, int64_t, std::optional<hvx::Data>,
                  std::optional<platform::RemoteURLLoadError>) {},
      platform::RemoteURLConnectionEnvironment{}, agent);
  agent->addLoader(sent);
  interface->sendHVXMessageForLoaderWithUniqueID(
      {{std::string(HVXRemoteURLConnectionKeyCommand), hvx::Value(kHVXRemoteURLConnectionCommandLoadRequest)}},
      sent->uniqueID());

  hvx::Data message(data + 1, data + size);
  if (std::optional<hvx::ValueDictionary> decoded = HVXAgentDecodeMessage(message)) {
    const hvx::Value* command = decoded->find(HVXRemoteURLConnectionKeyCommand);
    if (command && command->uint64Value() == kHVXRemoteURLConnectionCommandLoadResponse) {
      decoded->set(std::string(HVXRemoteURLConnectionKeyUniqueID), hvx::Value(sent->uniqueID()));
      if (std::optional<hvx::Data> again = HVXAgentEncodeMessage(*decoded)) message = std::move(*again);
    }
  }
  interface->serviceAccountIncomingDataFromIDContext(message, fromID, {});
  engine.runReady();
  // Each load that started ends: a response with a body, or a failure without one.
  for (size_t i = 0; i < started.size(); ++i) {
    if (i % 2 == 0) {
      platform::RemoteURLResponse response;
      response.url = started[i]->request().url;
      response.statusCode = 200;
      response.headers = {{"Content-Type", "text/plain"}};
      response.httpVersion = "1.1";
      started[i]->finish(response, 200, hvx::Data{'o', 'k'}, std::nullopt);
    } else {
      platform::RemoteURLLoadError error;
      error.code = platform::kRemoteURLErrorTransport;
      error.description = "fuzz";
      started[i]->finish(std::nullopt, 0, std::nullopt, error);
    }
  }
  interface->serviceAccountIdentifierDidSendWithSuccessError("fuzz-send-1", true, std::nullopt);
  engine.advance(kHVXRemoteURLConnectionResponseTimeoutSeconds + 1);
  interface->serviceDidSwitchActivePairedDeviceAcknowledgementBlock("other", [] {});
  interface.reset();
  engine.runReady();
  return 0;
}
