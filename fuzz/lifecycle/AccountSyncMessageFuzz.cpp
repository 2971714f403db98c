// Feeds arbitrary account-sync messages, as the paired device's agent hands them on, into the
// account sync. The input is read as a binary property list; a dictionary is the message, and
// any other value arrives wrapped as the account info of a command-1 message for the messaging
// service. Each input starts from the same accounts (an account-based and a phone-number account
// on the messaging service, a Local one on calling, an account-based one on a Nimbro service)
// in a real registry made for that input. Whatever arrives, nothing may crash or leak, and no
// account may take the peer's unique ID.
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "HVXAgent/accounts/HVXDAccountController.h"
#include "HVXAgent/accounts/NewAccounts.h"
#include "HVXAgent/core/HVXDServiceController.h"
#include "HVXAgent/core/HVXDaemonPriorityQueueController.h"
#include "HVXAgent/lifecycle/sync/HVXAccountSync.h"
#include "fuzz/support/AnswerInput.h"
#include "platform/foundation/HVXAccountSyncKeys.h"
#include "platform/foundation/HVXServiceDefaultsKeys.h"
#include "platform/foundation/HVXServiceProperties.h"
#include "platform/instances/Instances.h"
#include "platform/paths/RootDirectory.h"
#include "platform/runtime/TestEngine.h"
#include "platform/system/QLSystemMonitor.h"
#include "tests/HVXAgent/accounts/record/RecordingRegistrationSide.h"
#include "tests/HVXAgent/core/fakes/ServiceDefinitionFile.h"
#include "tests/HVXAgent/pairing/FakePairingManager.h"

namespace {

using hvx::Value;
using hvx::ValueDictionary;

constexpr const char* kMessaging = "com.vexlo.torvik";
constexpr const char* kCalling = "com.vexlo.qvt";
constexpr const char* kNimbro = "com.vexlo.private.ferrix.nimbro";
// The unique ID the seeds give every account info of the peer.
constexpr const char* kPeerUniqueID = "PEER";

std::string k(std::string_view name) { return std::string(name); }

// The services' catalogue, read once from the definitions written at the first input.
std::shared_ptr<HVXDServiceController> accountSyncFuzzCatalogue() {
  static const std::shared_ptr<HVXDServiceController> catalogue = [] {
    const std::filesystem::path root = platform::RootDirectory::current();
    const Value yes(true);
    hvx::testing::writeServiceDefinition(root, kMessaging,
                                         {{k(HVXServicePropertyLinkedServices), Value(Value::Array{Value(kCalling)})},
                                          {k(HVXServicePropertySyncAccounts), yes}});
    hvx::testing::writeServiceDefinition(root, kCalling,
                                         {{k(HVXServicePropertyLinkedServices), Value(Value::Array{Value(kMessaging)})},
                                          {k(HVXServicePropertySyncAccounts), yes},
                                          {k(HVXServicePropertyUseQalmoCallerID), yes}});
    hvx::testing::writeServiceDefinition(root, kNimbro,
                                         {{k(HVXServicePropertyNimbroService), yes},
                                          {k(HVXServicePropertyServiceName), Value(kNimbro)}});
    return std::shared_ptr<HVXDServiceController>(hvx::core::HVXDServiceController::create());
  }();
  return catalogue;
}

// What one input meets, made for it and gone with it, so that what it leaves behind shows as a
// leak.
struct Environment {
  Environment() {
    hvx::Instances::installForTesting<HVXDServiceController>(catalogue);
    hvx::Instances::installForTesting<HVXPairingManager>(std::make_shared<hvx::test::FakePairingManager>());
    hvx::Instances::installForTesting<::HVXDaemonPriorityQueueController>(
        hvx::core::HVXDaemonPriorityQueueController::shared());
    hvx::Instances::installForTesting<QLSystemMonitor>(QLSystemMonitor::create(QLSystemMonitorState{}, nullptr));
    hvx::Instances::installForTesting<hvx::accounts::AccountRegistrationSide>(side);
    hvx::accounts::HVXDAccountController::Dependencies dependencies;
    dependencies.systemSupportsServiceType = [](const std::optional<std::string>&, int64_t) { return true; };
    // Nothing is stored: no stored account needs restoring.
    registry = hvx::accounts::HVXDAccountController::create(nullptr, dependencies);
    hvx::Instances::installForTesting<::HVXDAccountController>(registry);
    registry->loadStoredAccounts();
    sync = hvx::lifecycle::HVXAccountSync::create({.newAccount = hvx::accounts::newPrimaryAccount, .credential = nullptr});
    add(kMessaging, 1, "a@example.com");
    add(kMessaging, 0, "+15550001");
    add(kCalling, 2, std::nullopt);
    add(kNimbro, 1, "n@example.com");
  }
  ~Environment() {
    sync.reset();
    registry.reset();
    hvx::Instances::resetForTesting();
    engine.runReady();
  }
  Environment(const Environment&) = delete;
  Environment& operator=(const Environment&) = delete;

  void add(const char* serviceID, int64_t type, const std::optional<std::string>& login) {
    auto account = hvx::accounts::newPrimaryAccount(login, catalogue->serviceWithIdentifier(serviceID), type,
                                                    ValueDictionary{});
    if (!account) std::abort();
    registry->_addPrimaryAccount(account);
    registry->_enablePrimaryAccountWithUniqueID(account->uniqueID());
  }

  platform::TestEngine engine;
  std::shared_ptr<HVXDServiceController> catalogue = accountSyncFuzzCatalogue();
  std::shared_ptr<record_test::RecordingRegistrationSide> side = std::make_shared<record_test::RecordingRegistrationSide>();
  std::shared_ptr<hvx::accounts::HVXDAccountController> registry;
  std::shared_ptr<hvx::lifecycle::HVXAccountSync> sync;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (!hvx::fuzz::prepareProcess("hvx-account-sync-fuzz")) std::abort();
  const hvx::fuzz::Answer input = hvx::fuzz::readAnswer(std::span<const uint8_t>(data, size));
  if (!input.decoded) return 0;
  Environment env;

  ValueDictionary message;
  if (const ValueDictionary* dictionary = input.dictionary()) {
    message = *dictionary;
  } else {
    message = ValueDictionary{{k(HVXAccountSyncKeyCommand), Value(int64_t{1})},
                              {k(HVXAccountSyncKeyService), Value(kMessaging)},
                              {k(HVXAccountSyncKeyAccountInfo), *input.decoded.value}};
  }
  env.sync->incomingSyncMessage(message);
  env.engine.runReady();
  for (const auto& account : env.registry->accounts()) {
    if (account->uniqueID() == kPeerUniqueID) std::abort();
  }
  return 0;
}
