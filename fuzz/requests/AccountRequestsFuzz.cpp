// Feeds binary property lists to the call decoder as a client's requests of the account,
// device-wide registration, sign-in, registration-control and report families and the companion
// ones (sync notices, the paired device's updates, the proximity radio with its advertising
// options, scan data and masks, the accessory relay tokens), and performs
// what decodes on the daemon's handlers, which forward to the installed request handlers over
// recording fakes: an entitled caller, a registry with one account and its linked account, the
// service catalogue, a real credential store. Wrong kinds inside a configuration or an account
// information, missing IDs and unknown services must be refused or done without a crash, and
// no request may answer its caller more than the few events its family has.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <system_error>

#include "HVXAgent/core/api/DaemonCompanionRequestList.h"
#include "HVXAgent/core/clients/DaemonAccountRequestList.h"
#include "HVXAgent/core/clients/DaemonRegistrationRequestList.h"
#include "HVXAgent/core/clients/DaemonRequestHandlers.h"
#include "HVXAgent/core/ipc/CallDecoding.h"
#include "HVXAgent/core/ipc/DaemonRequestDispatch.h"
#include "HVXAgent/core/ipc/ProtocolTable.h"
#include "HVXAgent/requests/HVXDaemonAccountRequests.h"
#include "HVXAgent/requests/HVXDaemonCompanionRequests.h"
#include "HVXAgent/requests/HVXDaemonRegistrationRequests.h"
#include "fuzz/support/PrepareProcess.h"
#include "platform/foundation/HVXEntitlements.h"
#include "platform/foundation/HVXServiceProperties.h"
#include "platform/instances/Instances.h"
#include "platform/ipc/QLMessageContext.h"
#include "platform/keychain/CredentialStore.h"
#include "platform/keychain/SettableProtectionState.h"
#include "platform/keychain/SharedCredentialStore.h"
#include "platform/plist/BinaryPlistReader.h"
#include "platform/runtime/TestEngine.h"
#include "platform/services/HVXServiceDictionaries.h"
#include "tests/HVXAgent/requests/AccountRequestsFakes.h"
#include "tests/support/TemporaryDirectory.h"

namespace {

using account_requests_fakes::RecordingAccountRegistry;
using account_requests_fakes::RecordingRequestFrame;
using account_requests_fakes::ServiceCatalogue;

bool accountRequestsFuzzListed(const hvx::ProtocolOperation& operation) {
  const auto request = static_cast<hvx::DaemonRequest>(operation.index);
  bool listed = false;
#define HVX_ACCOUNT_REQUESTS_FUZZ_LISTED(method, ...) listed = listed || request == hvx::DaemonRequest::method;
  HVX_DAEMON_ACCOUNT_REQUESTS(HVX_ACCOUNT_REQUESTS_FUZZ_LISTED)
  HVX_DAEMON_REGISTRATION_REQUESTS(HVX_ACCOUNT_REQUESTS_FUZZ_LISTED)
  HVX_DAEMON_COMPANION_REQUESTS(HVX_ACCOUNT_REQUESTS_FUZZ_LISTED)
#undef HVX_ACCOUNT_REQUESTS_FUZZ_LISTED
  return listed;
}

hvx::Value accountRequestsFuzzList(std::initializer_list<const char*> items) {
  hvx::Value::Array array;
  for (const char* item : items) array.emplace_back(std::string(item));
  return hvx::Value(std::move(array));
}

// The process-wide scene, made once: the handlers find everything through hvx::Instances.
struct AccountRequestsFuzzScene {
  platform::TestEngine engine;
  std::unique_ptr<hvx::test::TemporaryRoot> root = hvx::test::TemporaryRoot::withoutLayout("hvx-requests-fuzz");
  std::shared_ptr<platform::SettableProtectionState> lockState = std::make_shared<platform::SettableProtectionState>();
  std::shared_ptr<platform::CredentialStore> store;
  std::shared_ptr<RecordingRequestFrame> frame = std::make_shared<RecordingRequestFrame>();
  std::shared_ptr<RecordingAccountRegistry> registry = std::make_shared<RecordingAccountRegistry>();
  std::shared_ptr<ServiceCatalogue> services = std::make_shared<ServiceCatalogue>();
  hvx::core::DaemonRequestHandlers handlers{std::weak_ptr<hvx::core::HVXDaemonClientRegistry>()};
  size_t definitions = HVXServiceDictionaries().size();

  AccountRequestsFuzzScene() {
    hvx::fuzz::quietenLog(hvx::LogLevel::Always);
    if (!root->ready()) std::abort();
    std::string error;
    store = platform::CredentialStore::open(root->path() / "state", lockState, &error);
    if (!store) std::abort();
    platform::SharedCredentialStore::install(store);
    services->add("com.vexlo.torvik",
                  {{std::string(HVXServicePropertyLinkedServices), accountRequestsFuzzList({"com.vexlo.linked"})}});
    services->add("com.vexlo.linked");
    services->add("com.vexlo.adhoc", {{std::string(HVXServicePropertyAdHocServiceType), hvx::Value(int64_t{1})}});
    // Entitled to everything a request of these families asks, so each reaches its work.
    hvx::ValueDictionary entitlements{
        {std::string(kHVXRegistrationEntitlement), accountRequestsFuzzList({"com.vexlo.torvik", "com.vexlo.linked"})}};
    for (std::string_view boolean :
         {kHVXRegistrationResetEntitlement, kHVXNimbroSignInHackEntitlement, kHVXKeyRollingEntitlement,
          kHVXNimbroSignInEntitlement, kHVXVexloCareServicesEntitlement, kHVXRegistrationControlEntitlement,
          kHVXReportQalmoSpamEntitlement, kHVXLocalPairingEntitlement, kHVXPreferInfraWiFiEntitlement,
          kHVXDeviceUUIDEntitlement, kHVXSubServicesEntitlement, kHVXVelithEntitlement,
          kHVXDomovaAccessoryTokensEntitlement}) {
      entitlements.set(std::string(boolean), hvx::Value(true));
    }
    frame->entitlements = entitlements;
    hvx::Instances::installForTesting<hvx::core::DaemonRequestFrame>(frame);
    hvx::Instances::installForTesting<::HVXDAccountController>(registry);
    hvx::Instances::installForTesting<::HVXDServiceController>(services);
    hvx::Instances::installForTesting<hvx::core::DaemonAccountRequests>(
        std::make_shared<hvx::requests::HVXDaemonAccountRequests>());
    hvx::Instances::installForTesting<hvx::core::DaemonRegistrationRequests>(
        std::make_shared<hvx::requests::HVXDaemonRegistrationRequests>());
    // The companion requests' other neighbours are absent: each must pass that by.
    hvx::Instances::installForTesting<hvx::core::DaemonCompanionRequests>(
        std::make_shared<hvx::requests::HVXDaemonCompanionRequests>());
  }

  // Every input starts from the same accounts: A of the messaging service and its linked L.
  void reset() {
    registry->stored.clear();
    registry->journal.clear();
    registry->signIns.clear();
    frame->hardReset = false;
    frame->listener->answers.clear();
    frame->listener->requestAnswers.clear();
    auto account = registry->store("A", services->serviceWithIdentifier("com.vexlo.torvik"), "someone@example.com");
    account->aliasesValue = {"mailto:someone@example.com"};
    registry->store("L", services->serviceWithIdentifier("com.vexlo.linked"), "someone@example.com");
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Never destroyed (the fuzzer exits from anywhere); its root goes at exit.
  static AccountRequestsFuzzScene* scene = [] {
    auto* made = new AccountRequestsFuzzScene();
    static const std::filesystem::path root = made->root->path();
    std::atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(root, ignored);
    });
    return made;
  }();
  hvx::PlistDecodeResult decoded = hvx::BinaryPlistReader::decode(std::span<const uint8_t>(data, size));
  if (!decoded) return 0;
  hvx::CallDecodeResult call = hvx::decodeCall(*decoded.value, hvx::ProtocolTable::daemonProtocol(), 0);
  if (!call || !accountRequestsFuzzListed(call.call->operation())) return 0;
  scene->reset();
  QLMessageContext context;
  hvx::dispatchRequest<QLMessageContext>(*call.call, scene->handlers, context);
  scene->engine.runReady();
  // A device identifier's radio reset is due 5 s later: run it with this input.
  scene->engine.advance(6);
  // A set-up answers once per account it made, or once for its refusal; the data migrator starts
  // one set-up per service definition. The support-plan and control requests answer once.
  if (scene->frame->listener->answers.size() > scene->registry->stored.size() + scene->definitions + 1) std::abort();
  if (scene->frame->listener->requestAnswers.size() > 1) std::abort();
  return 0;
}
