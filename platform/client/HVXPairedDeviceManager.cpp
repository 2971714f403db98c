/*
 * Bridges the daemon's event-style answer to a one-shot completion. A request registers an event
 * handler, starts a timer and sends the call; whichever of the three finishes first takes the
 * completion, and the others then do nothing. Recording the paired device's information is a plain
 * call with no wait.
 */
#include "platform/client/HVXPairedDeviceManager.h"

#include <atomic>
#include <utility>

#include "platform/client/HVXDaemonClient.h"

namespace {

// One getLocalDeviceInfo: its completion runs once, whichever comes first (the answer, the time
// bound, a failure to ask), and its event handler goes then.
struct PairedDeviceInfoWait {
  std::atomic<bool> done{false};
  HVXPairedDeviceManager::DeviceInfoCompletion completion;
  platform::Queue queue;
  std::weak_ptr<hvx::client::HVXDaemonClient> client;
  std::atomic<uint64_t> token{0};

  void finish(const std::optional<hvx::ValueDictionary>& info) {
    // exchange returns the earlier value, so one caller sees false and goes on. That also makes it
    // sound to move the completion out below.
    if (done.exchange(true)) return;
    if (std::shared_ptr<hvx::client::HVXDaemonClient> held = client.lock()) held->removeHandler(token.load());
    queue.async([completion = std::move(completion), info] { completion(info); });
  }
};

}  // namespace

std::shared_ptr<HVXPairedDeviceManager> HVXPairedDeviceManager::sharedInstance() {
  static const std::shared_ptr<HVXPairedDeviceManager> instance = std::make_shared<HVXPairedDeviceManager>();
  return instance;
}

void HVXPairedDeviceManager::getLocalDeviceInfoWithCompletionBlockQueue(DeviceInfoCompletion completion,
                                                                        platform::Queue queue) {
  if (!completion || !queue) return;
  std::shared_ptr<hvx::client::HVXDaemonClient> client = hvx::client::HVXDaemonClient::shared();
  auto wait = std::make_shared<PairedDeviceInfoWait>();
  wait->completion = std::move(completion);
  wait->queue = std::move(queue);
  wait->client = client;
  // The handler holds the wait until it has finished.
  wait->token = client->addEventHandler([wait](const std::string& selector, const hvx::Value::Array& arguments) {
    // The event carries no request ID, so one localDeviceInfo: finishes every wait registered at
    // that moment. An argument that is not a dictionary ends the wait with no info.
    if (selector != "localDeviceInfo:" || arguments.size() != 1) return;
    const hvx::ValueDictionary* info = arguments[0].dictionaryValue();
    wait->finish(info ? std::optional<hvx::ValueDictionary>(*info) : std::nullopt);
  });
  std::weak_ptr<PairedDeviceInfoWait> weak = wait;
  // Holds the wait weakly, so an answered request is not kept in memory until the time bound
  // passes.
  client->queue().after(kAnswerSeconds, [weak] {
    if (std::shared_ptr<PairedDeviceInfoWait> held = weak.lock()) held->finish(std::nullopt);
  });
  // Sent after the handler is registered, so the answer cannot arrive unheard.
  client->callOrFail("getLocalDeviceInfo", {}, 0, [weak] {
    if (std::shared_ptr<PairedDeviceInfoWait> held = weak.lock()) held->finish(std::nullopt);
  });
}

void HVXPairedDeviceManager::setPairedDeviceInfo(const hvx::ValueDictionary& info) {
  hvx::client::HVXDaemonClient::shared()->call("setPairedDeviceInfo:", {hvx::Value(info)});
}
