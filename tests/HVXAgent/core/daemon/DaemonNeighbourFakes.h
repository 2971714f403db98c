/*
 * Stands in for the objects around the daemon, so that a test can read what the daemon asked of
 * them and decide what they answer. The recording fakes combine an interface, or a quiet or stub
 * base, with Recorder, and write text lines into a CallLog shared by pointer, which gives one
 * order across classes. Answers come from public fields that a test fills, or are fixed neutral
 * values. Some delegates and completions are kept in fields so that a test can call back through
 * them. The classes at the end record nothing and serve to satisfy lookups.
 */
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "HVXAgent/accounts/api/HVXCurrentDevice.h"
#include "HVXAgent/accounts/api/HVXDAccountController.h"
#include "tests/HVXAgent/accounts/fakes/StubAccountController.h"
#include "tests/HVXAgent/accounts/fakes/StubCurrentDevice.h"
#include "HVXAgent/accounts/api/HVXDRegistrationListener.h"
#include "HVXAgent/core/api/DaemonMessagePipeline.h"
#include "HVXAgent/core/api/HVXDaemonMIGQueryInterface.h"
#include "HVXAgent/core/api/HVXRestrictions.h"
#include "HVXAgent/delivery/api/HVXCadenzInterface.h"
#include "tests/HVXAgent/core/fakes/QuietMessagePipeline.h"
#include "tests/HVXAgent/delivery/fakes/StubCadenzInterface.h"
#include "HVXAgent/encryption/api/HVXEncryptionController.h"
#include "HVXAgent/encryption/inert/InertEncryptionController.h"
#include "HVXAgent/encryption/api/HVXIDStatusQueryController.h"
#include "HVXAgent/links/api/HVXLinkPreferencesManager.h"
#include "HVXAgent/pairing/api/HVXClientChannelManager.h"
#include "HVXAgent/regcontroller/api/HVXDRegistrationPushManager.h"
#include "HVXAgent/regcontroller/api/HVXDeviceHeartbeatCenter.h"
#include "HVXAgent/regcontroller/api/HVXVexloRegistrationController.h"
#include "tests/HVXAgent/regcontroller/fakes/StubRegistrationController.h"
#include "HVXAgent/relay/api/HVXTrexaAllocator.h"
#include "HVXAgent/sessions/api/HVXDSessionController.h"
#include "HVXAgent/store/api/HVXDMessageStoreMigrator.h"
#include "HVXAgent/tunnel/api/HVXUTunController.h"
#include "HVXAgent/tunneldelivery/api/HVXUTunDeliveryController.h"
#include "platform/runtime/Queue.h"
#include "tests/HVXAgent/relay/fakes/QuietTrexaAllocator.h"
#include "tests/HVXAgent/sessions/fakes/RecordingSessionController.h"
#include "tests/HVXAgent/tunnel/fakes/QuietUTunController.h"
#include "tests/HVXAgent/tunneldelivery/fakes/QuietUTunDeliveryController.h"

namespace daemon_test {

// Every call the daemon made on its neighbours, in order, as "<class>.<operation> <argument>"
// or "create <class>" when the instance table made one. Main queue (the test's thread).
struct CallLog {
  // There is no lock here, so notes have to come from one thread. The position in the vector is
  // the call order that tests compare.
  std::vector<std::string> calls;
  void note(std::string call) { calls.push_back(std::move(call)); }
  // Matches the whole line, argument included: counting "HVXTrexaAllocator.enablePushHandler YES"
  // leaves out the line that ends in "NO".
  size_t count(const std::string& call) const {
    size_t n = 0;
    for (const std::string& c : calls) n += c == call;
    return n;
  }
};

// The base of the recording fakes: each notes its calls in the shared log.
class Recorder {
 public:
  // The log must not be null, since note dereferences it unchecked. The fakes inherit this
  // constructor through a using declaration, and their other base is then default-constructed.
  explicit Recorder(std::shared_ptr<CallLog> log) : log_(std::move(log)) {}

 protected:
  void note(std::string call) const { log_->note(std::move(call)); }

 private:
  std::shared_ptr<CallLog> log_;
};

// The set iterates in sorted order, so the text does not depend on the order of insertion: b
// inserted before a still gives "a,b". An empty set gives an empty string.
inline std::string joined(const std::set<std::string>& topics) {
  std::string out;
  for (const std::string& topic : topics) out += (out.empty() ? "" : ",") + topic;
  return out;
}

// Accounts by service identity; the lookups the daemon makes are answered from the fields.
class FakeAccountController final : public hvx::testing::StubAccountController, public Recorder {
 public:
  using Recorder::Recorder;
  // Keyed by address, so a lookup matches only the very service object the test used, not another
  // with the same name. The raw key keeps no service alive. This map and onService are
  // independent: an account meant to appear in both lookups has to be put in both.
  std::map<const HVXDService*, AccountList> registered;
  std::map<const HVXDService*, AccountList> onService;  // every account of a service, registered or not
  AccountList local;
  std::vector<std::string> enabled;
  std::map<std::string, std::shared_ptr<HVXDAccount>> byUniqueID;

  // A service without an entry yields an empty list. Like the other lookups of this class, this
  // one leaves no line in the call log.
  AccountList registeredAccountsOnService(const std::shared_ptr<HVXDService>& service) const override {
    auto found = registered.find(service.get());
    return found == registered.end() ? AccountList() : found->second;
  }
  AccountList accountsOnService(const std::shared_ptr<HVXDService>& service) const override {
    auto found = onService.find(service.get());
    return found == onService.end() ? AccountList() : found->second;
  }
  // Type 2 is answered from local; each other value gets an empty list, so a request with a
  // different type shows up as missing accounts.
  AccountList accountsWithType(int64_t type) const override { return type == 2 ? local : AccountList(); }
  std::shared_ptr<HVXDAccount> accountWithUniqueID(const std::string& uniqueID) const override {
    auto found = byUniqueID.find(uniqueID);
    return found == byUniqueID.end() ? nullptr : found->second;
  }
  std::vector<std::string> enabledAccounts() const override { return enabled; }
  void loadStoredAccounts() override { note("HVXDAccountController.loadStoredAccounts"); }
};

class FakeUTunDeliveryController final : public hvx::tunneldelivery::testing::QuietUTunDeliveryController, public Recorder {
 public:
  using Recorder::Recorder;
  // Weak, so the fake does not keep the delegate alive. A test locks it to call back and gets null
  // once the delegate is gone.
  std::weak_ptr<HVXUTunDeliveryControllerDelegate> delegate;

  void setDelegate(std::weak_ptr<HVXUTunDeliveryControllerDelegate> d) override {
    delegate = std::move(d);
    note("HVXUTunDeliveryController.setDelegate");
  }
  void addConnectivityDelegate(std::weak_ptr<HVXUTunDeliveryControllerConnectivityDelegate>) override {}
  void removeConnectivityDelegate(const std::shared_ptr<HVXUTunDeliveryControllerConnectivityDelegate>&) override {}
  // An empty set still leaves a line, ending in the space after setTopics, so a test that compares
  // whole lines has to include that space.
  void setTopics(const std::set<std::string>& topics) override {
    note("HVXUTunDeliveryController.setTopics " + joined(topics));
  }
  // A missing topic is written as "(none)", so a call with no topic and allowed false ends in
  // "(none) NO".
  void admissionPolicyChangedForTopicAllowed(const std::optional<std::string>& topic, bool allowed) override {
    note("HVXUTunDeliveryController.admissionPolicyChangedForTopicAllowed " + topic.value_or("(none)") + " " +
         (allowed ? "YES" : "NO"));
  }
  void defaultPeerSetLinkPreferences(const std::string& service) override {
    note("HVXUTunDeliveryController.defaultPeerSetLinkPreferences " + service);
  }
  void localAccountSetupCompleted() override {}
  bool defaultPeerIsConnected() const override { return false; }
  bool defaultPeerIsNearby() const override { return false; }
  bool defaultPeerIsCloudConnected() const override { return false; }
};

class FakeMessagePipeline final : public hvx::core::testing::QuietMessagePipeline, public Recorder {
 public:
  using Recorder::Recorder;
  std::vector<std::string> cleanupQueues;  // the queue each clean-up ran on

  // The queue is read during the call, since only then does current() name the queue the clean-up
  // runs on. One entry goes in for each log line, so the two can be matched by position.
  void _cleanupOutgoingMessageDatabase() override {
    cleanupQueues.push_back(platform::Queue::current().name());
    note("DaemonMessagePipeline._cleanupOutgoingMessageDatabase");
  }
  void _processStoredMessagesIncludingClassD(bool includingClassD) override {
    note(std::string("DaemonMessagePipeline._processStoredMessagesIncludingClassD ") + (includingClassD ? "YES" : "NO"));
  }
  void _processOutgoingNonUrgentInternetMessages() override {
    note("DaemonMessagePipeline._processOutgoingNonUrgentInternetMessages");
  }
  // The logged name is shorter than the method's. Identifiers keep the caller's order, and the
  // suffixes tell whether an optional was given, not what it held: identifiers a and b with
  // classes but no priorities end in "a,b classes", and a list that is given but empty still adds
  // its word.
  void _resourceAvailabilityChangedForIdentifiersPrioritiesDataProtectionClasses(
      const std::vector<std::string>& identifiers, const std::optional<std::vector<int64_t>>& priorities,
      const std::optional<std::vector<uint64_t>>& classes) override {
    std::string ids;
    for (const std::string& id : identifiers) ids += (ids.empty() ? "" : ",") + id;
    note("DaemonMessagePipeline._resourceAvailabilityChanged " + ids + (priorities ? " priorities" : "") +
         (classes ? " classes" : ""));
  }
  void handlerDidReceiveMessageForTopicFromIDMessageContext(const hvx::ValueDictionary&, const std::string& topic,
                                                            const std::optional<std::string>&,
                                                            const hvx::ValueDictionary&) override {
    note("DaemonMessagePipeline.handlerDidReceiveMessage " + topic);
  }
};

class FakeIDStatusQueryController final : public ::HVXIDStatusQueryController, public Recorder {
 public:
  using Recorder::Recorder;
  // Lets a test answer in place of the query controller, by calling the completion stored under
  // its identifier.
  std::map<std::string, IDStatusCompletion> completions;

  // The completion is dropped, so a caller that waits for it never hears back from this fake.
  void requestIDStatusForIDsFromIdentityFromURIFromServiceLightQueryAllowQueryCompletionBlock(
      const std::vector<std::string>&, const hvx::Value&, const std::string&, const std::string&, bool, bool,
      IDStatusCompletion) override {}
  int64_t cachedIDStatusForIDFromURIFromService(const std::string&, const std::string&, const std::string&) override {
    return 0;
  }
  std::optional<hvx::Value> currentCacheForService(const std::string&) override { return std::nullopt; }
  void setCachedIDStatusForIDFromURIFromService(int64_t, const std::string&, const std::string&,
                                                const std::string&) override {}
  // The line is noted whatever the arguments, but storing needs both an identifier and a callable
  // completion. A second completion under the same identifier replaces the first.
  void addCompletionBlockForUniqueIdentifier(IDStatusCompletion completion,
                                             const std::optional<std::string>& identifier) override {
    note("HVXIDStatusQueryController.addCompletionBlockForUniqueIdentifier " + identifier.value_or("(none)"));
    if (identifier && completion) completions[*identifier] = std::move(completion);
  }
  // Leaves the completions map as it is, so an entry found there does not show that the completion
  // is still registered.
  void removeCompletionBlockForUniqueIdentifier(const std::optional<std::string>&) override {}
  void clearCache() override {}
};

class FakeDaemonMIGQueryInterface final : public ::HVXDaemonMIGQueryInterface, public Recorder {
 public:
  using Recorder::Recorder;
  std::weak_ptr<HVXDaemonMIGInterfaceDelegate> delegate;

  void setDelegate(std::weak_ptr<HVXDaemonMIGInterfaceDelegate> d) override {
    delegate = std::move(d);
    note("HVXDaemonMIGQueryInterface.setDelegate");
  }
  // Accepting and denying leave different lines, so the order in the log shows which of the two
  // the daemon asked for last.
  void acceptIncomingGrantRequests() override { note("HVXDaemonMIGQueryInterface.acceptIncomingGrantRequests"); }
  void denyIncomingGrantRequests() override { note("HVXDaemonMIGQueryInterface.denyIncomingGrantRequests"); }
};

class FakeMessageStoreMigrator final : public ::HVXDMessageStoreMigrator, public Recorder {
 public:
  using Recorder::Recorder;
  // The two classes are noted separately, so a test can check their order or that only one of them
  // was migrated.
  void migrateClassA() override { note("HVXDMessageStoreMigrator.migrateClassA"); }
  void migrateClassC() override { note("HVXDMessageStoreMigrator.migrateClassC"); }
};

class FakeTrexaAllocator final : public hvx::relay::testing::QuietTrexaAllocator, public Recorder {
 public:
  using Recorder::Recorder;
  void enablePushHandler(bool enable) override {
    note(std::string("HVXTrexaAllocator.enablePushHandler ") + (enable ? "YES" : "NO"));
  }
  // The ready handler is discarded, so an allocation requested here never completes. The options
  // are dropped too, and the logged name is a shortened one.
  void setupNewAllocationToDefaultPairedDeviceConnectReadyHandler(const std::optional<hvx::ValueDictionary>&,
                                                                  ConnectReadyHandler) override {
    note("HVXTrexaAllocator.setupNewAllocationToDefaultPairedDevice");
  }
};

class FakeCadenzInterface final : public hvx::testing::StubCadenzInterface, public Recorder {
 public:
  using Recorder::Recorder;
  void setDelegate(std::weak_ptr<HVXCadenzInterfaceDelegate> d) override {
    // The qualified call reaches the stub's version; without the prefix this override would call
    // itself. The stub gets the delegate before the line is noted.
    StubCadenzInterface::setDelegate(std::move(d));
    note("HVXCadenzInterface.setDelegate");
  }
};

class FakeLinkPreferencesManager final : public ::HVXLinkPreferencesManager, public Recorder {
 public:
  using Recorder::Recorder;
  void resetPreferencesForAllServices() override { note("HVXLinkPreferencesManager.resetPreferencesForAllServices"); }
  // Only the service name is recorded. The preferences are dropped, and preferencesForService
  // answers nullopt even after an update.
  void updateServiceWithPreferences(const std::string& service, const hvx::ValueDictionary&) override {
    note("HVXLinkPreferencesManager.updateServiceWithPreferences " + service);
  }
  std::optional<hvx::ValueDictionary> preferencesForService(const std::string&) override { return std::nullopt; }
  hvx::ValueDictionary accumulativePreferencesForAllServices() override { return {}; }
};

class FakeDeviceHeartbeatCenter final : public ::HVXDeviceHeartbeatCenter, public Recorder {
 public:
  using Recorder::Recorder;
  void setup() override { note("HVXDeviceHeartbeatCenter.setup"); }
  void accountsChanged() override {}
  void resetExpiryForUser(const std::string&) override {}
};

class FakeRestrictions final : public ::HVXRestrictions {
 public:
  // No service or account is reported as disabled, so restrictions do not mask the behaviour a
  // test looks at.
  bool disableService(const std::shared_ptr<HVXDService>&) override { return false; }
  bool disableAccount(const std::shared_ptr<HVXDAccount>&) override { return false; }
  void updateAccountActivation() override {}
  bool active() const override { return false; }
  bool shouldPostNotifications() const override { return false; }
  void setShouldPostNotifications(bool) override {}
};

class FakeRegistrationController final : public hvx::testing::StubRegistrationController {};

class FakeRegistrationListener final : public ::HVXDRegistrationListener {
 public:
  // The completion is not kept, so it never fires.
  void addBlockForRegistrationCompletion(RegistrationCompletion) override {}
};

class FakeCurrentDevice final : public hvx::testing::StubCurrentDevice {};

class FakeEncryptionController final : public hvx::encryption::InertEncryptionController {};
class FakeRegistrationPushManager final : public ::HVXDRegistrationPushManager {
 public:
  void startTrackingRegisteredAccountID(const std::optional<std::string>&) override {}
  void stopTrackingRegisteredAccountID(const std::optional<std::string>&) override {}
  void fakeIncomingPushForUserIDStyleService(const std::optional<std::string>&, const std::optional<int64_t>&,
                                             const std::optional<std::string>&) override {}
};
class FakeClientChannelManager final : public ::HVXClientChannelManager {
 public:
  // Registration reports success without keeping the handler, while the connect calls below report
  // failure and newClientChannel returns null. A caller therefore gets past registration but
  // obtains no channel from this fake.
  bool registerClientChannelDestinationConnectHandler(const std::string&, ConnectHandler) override { return true; }
  bool registerClientChannelDestinationOwnerConnectHandler(const std::string&, const HVXClientChannelOwner&,
                                                           ConnectHandler) override {
    return true;
  }
  bool unregisterClientChannelDestination(const std::string&) override { return true; }
  bool addClient(const HVXClientChannelUUID&) override { return false; }
  void removeClient(const HVXClientChannelUUID&) override {}
  bool connectTransportThreadForClient(const std::shared_ptr<::HVXClientChannel>&) override { return false; }
  bool connectProtocolHandlerForClient(const std::shared_ptr<::HVXClientChannel>&) override { return false; }
  std::shared_ptr<::HVXClientChannel> newClientChannel() override { return nullptr; }
};

}  // namespace daemon_test
