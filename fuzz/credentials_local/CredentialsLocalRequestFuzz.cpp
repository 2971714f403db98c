// Feeds a local request of the credentials agent into its forwarding, on a fake service: the
// first byte picks what the service does (send it, hold it and then lose the account, refuse
// it, have no active device, or answer it with the request's own dictionary as the response),
// the rest is the request's binary property list. Whatever comes in, the client gets exactly one
// reply by the time the interface is gone, and a failed request's reply is empty.
#include <cstdlib>
#include <memory>
#include <span>
#include <vector>

#include "HVXCredentialsAgent/HVXCredentialsDaemonHVXInterface.h"
#include "HVXCredentialsAgent/local/HVXCredentialsLocalRequests.h"
#include "platform/plist/PlistDictionaryDecoder.h"
#include "platform/runtime/TestEngine.h"
#include "tests/HVXCredentialsAgent/CredentialsAgentFakes.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const hvx::PlistDictionaryResult local = hvx::decodeBinaryPlistDictionary(std::span<const uint8_t>(data + 1, size - 1));
  if (!local) return 0;
  const uint8_t behaviour = data[0] % 5;
  platform::TestEngine engine;
  auto port = std::make_shared<hvx::test::credentials::FakeCredentialsServicePort>();
  port->accounts = behaviour != 1;
  port->acceptsSends = behaviour != 2;
  port->devicesList[0].isActive = behaviour != 3;
  auto stores = std::make_shared<hvx::test::credentials::FakeCredentialsStores>();
  std::shared_ptr<HVXCredentialsDaemonHVXInterface> interface = HVXCredentialsDaemonHVXInterface::create(port);
  HVXCredentialsInstallResponseHandlers(*interface, stores);
  std::vector<hvx::ValueDictionary> replies;
  HVXCredentialsForwardIPCRequestToHVX(*interface, *local.dictionary,
                                       [&replies](const hvx::ValueDictionary& keys) { replies.push_back(keys); });
  if (behaviour == 1) interface->activeAccountsChanged(false);
  if (behaviour == 4 && !port->sent.empty()) {
    const hvx::ValueDictionary& sent = port->sent.back().message;
    const uint64_t command = sent.find(HVXRemoteCredentialKeyCommand)->uint64Value().value_or(0);
    const std::string uniqueID = *sent.find(HVXRemoteCredentialKeyUniqueID)->stringValue();
    interface->incomingDataFromID(
        hvx::test::credentials::peerMessage(static_cast<uint32_t>(command + 1), uniqueID, *local.dictionary),
        hvx::test::credentials::kPeerFromID);
  }
  engine.runReady();
  interface.reset();
  engine.runReady();
  if (replies.size() != 1) std::abort();
  if (behaviour != 0 && behaviour != 4 && !replies[0].empty()) std::abort();
  return 0;
}
