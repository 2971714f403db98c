// Arbitrary bytes as the binary property list of a client's "sendMessageWithSendParameters:"
// request, taken through the client send entry's first stage (and the second up to the route)
// against one registered account and, for Local-account sends, its Local twin. Whatever the
// dictionary holds, the entry either answers nothing, refuses with one final update, or routes
// the message with a priority of 100, 200 or 300 and the main account ID it was addressed to.
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "HVXAgent/accounts/api/AccountSendSide.h"
#include "HVXAgent/accounts/api/HVXDAccountSendMessageContext.h"
#include "HVXAgent/core/HVXDService.h"
#include "HVXAgent/core/api/DaemonClientAccess.h"
#include "HVXAgent/core/api/HVXDServiceController.h"
#include "HVXAgent/core/clients/HVXDaemonClientRegistry.h"
#include "HVXAgent/store/entry/HVXDaemonClientSend.h"
#include "platform/foundation/HVXEntitlements.h"
#include "platform/foundation/HVXServiceProperties.h"
#include "platform/instances/Instances.h"
#include "platform/ipc/QLMessageContext.h"
#include "platform/plist/PlistDictionaryDecoder.h"
#include "platform/runtime/TestEngine.h"
#include "tests/HVXAgent/accounts/fakes/FakeAccount.h"
#include "tests/HVXAgent/accounts/fakes/StubAccountController.h"
#include "tests/HVXAgent/store/entry/SendEntryFakes.h"

namespace {

using hvx::Value;
using hvx::ValueDictionary;

// One string serves as the catalogue's service, the client's messaging entitlement and the send
// side's arguments. They have to agree, or a request for this service could be turned away before
// it reached the route.
const std::string kService = "com.vexlo.private.fuzzsend";

// Builds both the main account (type 1) and its Local twin (type 2); the two differ only in ID and
// type. The login ID and the one listed URI are different addresses, so a request can name either
// as its sender.
std::shared_ptr<hvx::testing::FakeAccount> account(const std::string& id, int64_t type,
                                                   const std::shared_ptr<HVXDService>& service) {
  auto a = std::make_shared<hvx::testing::FakeAccount>();
  a->uniqueIDValue = id;
  a->accountTypeValue = type;
  a->serviceValue = service;
  a->loginIDValue = "mailto:me@example.com";
  a->urisValue = {"mailto:other@example.com"};
  return a;
}

// One registered client holding the messaging entitlement for the service; no proxy reaches it
// and no client is launched for a final result.
class FuzzClient final : public hvx::core::DaemonClientAccess {
 public:
  // The local object is ignored, so whoever asks is taken for the same client. Its entitlement
  // array holds kService alone, which leaves a request for another service without a grant here.
  std::optional<RequestingClient> requestingClientForLocalObject(const std::shared_ptr<QLLocalObject>&) override {
    return RequestingClient{
        ValueDictionary{{std::string(kHVXMessagingEntitlement), Value(Value::Array{Value(kService)})}},
        std::string("fuzz"), std::nullopt, std::nullopt};
  }
  bool entitlementsAllowServiceForEntitlementForAccount(const ValueDictionary& entitlements,
                                                        const std::optional<std::string>& service,
                                                        std::string_view entitlement,
                                                        const std::optional<std::string>& account) const override {
    // The registry's own matching decides instead of a fixed yes, so the service and account that
    // come out of the fuzzed dictionary are really checked.
    return hvx::core::HVXDaemonClientRegistry::
        entitlementDictionaryIsEntitledToAccessServiceForEntitlementForAccountShouldWarn(entitlements, service,
                                                                                          entitlement, account, false);
  }
  EventProxy broadcasterForLocalObjectMessageContext(const std::shared_ptr<QLLocalObject>&,
                                                     const std::shared_ptr<QLMessageContext>&) override {
    return nullptr;
  }
  void enqueueBroadcastForTopicEntitlementCommandCapabilitiesMessageContext(
      BroadcastBlock block, const std::optional<std::string>&, const std::optional<std::string>&,
      std::optional<int64_t>, uint32_t, const std::shared_ptr<QLMessageContext>&) override {
    // Counts each broadcast and runs its block before returning, with a null proxy. The block must
    // therefore cope with having no client to talk to, and a refusal is counted without waiting
    // for the engine.
    ++finals;
    block(nullptr);
  }
  int finals = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const hvx::PlistDictionaryResult request = hvx::decodeBinaryPlistDictionary(std::span<const uint8_t>(data, size));
  if (!request) return 0;
  {
    // Everything is built afresh for each input, so no account or client state carries over. The
    // engine is declared first and is thus destroyed last, after the locals that may still have
    // work on it.
    platform::TestEngine engine;
    auto catalogue = std::make_shared<send_fakes::OneService>(kService, kService);
    catalogue->setService({{std::string(HVXServicePropertyProxyDelivery), Value(true)}});
    hvx::Instances::installForTesting<::HVXDServiceController>(catalogue);
    auto accounts = std::make_shared<send_fakes::MainAndLocalAccounts>();
    // The accounts take catalogue->service as it stands after setService above, so the service has
    // to be set before they are made.
    accounts->main = account("ACCOUNT-1", 1, catalogue->service);
    accounts->local = account("LOCAL-1", 2, catalogue->service);
    hvx::Instances::installForTesting<::HVXDAccountController>(accounts);
    hvx::Instances::installForTesting<hvx::accounts::AccountSendSide>(std::make_shared<send_fakes::SnapshotSendSide>(kService, kService));

    int routed = 0;
    auto clients = std::make_shared<FuzzClient>();
    hvx::Instances::installForTesting<hvx::core::DaemonClientAccess>(clients);
    hvx::store::HVXDaemonClientSend::Dependencies d;
    d.deleteOutgoingMessage = [](uint32_t, const std::string&, const std::optional<std::string>&) {};
    // The stub ends the path at the route: it calls neither the will-send nor the completion
    // callback, so nothing that would follow a real send happens. It holds routed and accounts by
    // reference, so both must outlive the entry.
    d.route = [&routed, &accounts](std::shared_ptr<HVXSendParameters> p,
                                   std::shared_ptr<const HVXDAccountSendMessageContext> c,
                                   hvx::accounts::AccountSendCallbacks::WillSend, hvx::store::SendCompletion,
                                   const hvx::store::router::AttachedFileAccess&) {
      ++routed;
      const int64_t priority = p->priority();
      if (priority != 100 && priority != 200 && priority != 300) std::abort();
      // The ID has to be present and also resolve through the account controller, so an ID copied
      // from the request that names no registered account aborts.
      if (!c || !p->mainAccountUUID() || !accounts->accountWithUniqueID(*p->mainAccountUUID())) std::abort();
    };
    std::shared_ptr<hvx::store::HVXDaemonClientSend> entry = hvx::store::HVXDaemonClientSend::create(std::move(d));
    entry->sendMessageWithSendParametersMessageContext(*request.dictionary, std::make_shared<QLMessageContext>());
    // Several passes give work queued by an earlier pass a chance to run before the count is
    // checked; the clock is not advanced.
    for (int round = 0; round < 4; ++round) engine.runReady();
    // The sum is 0 when the entry answers nothing and 1 for either a refusal or a routed message.
    // A message both routed and refused gives 1 + 1 = 2 and aborts, as do two final updates.
    if (routed + clients->finals > 1) std::abort();
    // The entry goes first, then the engine runs whatever its release left queued while the fakes
    // and the captured locals still exist. Only then are the installed instances dropped, ready
    // for the next input's set.
    entry.reset();
    engine.runReady();
    hvx::Instances::resetForTesting();
  }
  return 0;
}
