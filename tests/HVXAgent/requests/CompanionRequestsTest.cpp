#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "HVXAgent/core/api/HVXDaemonListenerProtocol.h"
#include "HVXAgent/delivery/api/HVXCadenzInterface.h"
#include "HVXAgent/delivery/api/messages/HVXDomovaCloudRelayAdminAccessTokenMessage.h"
#include "HVXAgent/delivery/api/messages/HVXDomovaCloudRelayServiceUserIDsMessage.h"
#include "HVXAgent/links/api/HVXRZLinkManager.h"
#include "HVXAgent/registration/api/HVXVexloRegistration.h"
#include "HVXAgent/requests/DomovaTokenResults.h"
#include "HVXAgent/requests/HVXDaemonCompanionRequests.h"
#include "HVXAgent/tunneldelivery/api/HVXUTunDeliveryController.h"
#include "platform/delivery/PXMessageDelivery.h"
#include "platform/error/HVXErrorDomains.h"
#include "platform/foundation/HVXEntitlements.h"
#include "platform/instances/Instances.h"
#include "platform/device/DeviceFactsStore.h"
#include "platform/device/PXDeviceSupport.h"
#include "platform/ipc/QLMessageContext.h"
#include "platform/log/fake/RecordingLogSink.h"
#include "platform/log/ScopedLogSink.h"
#include "platform/plist/XmlPlistWriter.h"
#include "platform/runtime/TestEngine.h"
#include "platform/system/QLSystemMonitor.h"
#include "tests/HVXAgent/delivery/fakes/StubCadenzInterface.h"
#include "tests/HVXAgent/regcontroller/fakes/StubKeyManager.h"
#include "tests/HVXAgent/requests/AccountRequestsFakes.h"
#include "tests/HVXAgent/tunneldelivery/fakes/QuietUTunDeliveryController.h"
#include "tests/support/TemporaryDirectory.h"

namespace {

using account_requests_fakes::RecordingRequestFrame;
using account_requests_fakes::ServiceCatalogue;
using hvx::testing::FakeAccount;
using CompanionLog = std::vector<std::string>;

// SetUp puts this service into the catalogue, and the relay token tests name it in their list
// grants. A list that names another service instead is refused there.
constexpr const char* kCompanionMultiplexService = "com.vexlo.private.ferrix.multiplex1";

// Builds the list form of an entitlement grant, the alternative to a plain boolean. Several tests
// depend on the two forms being told apart, since some handlers accept a boolean and refuse a
// list.
hvx::Value companionList(std::initializer_list<const char*> items) {
  hvx::Value::Array array;
  for (const char* item : items) array.emplace_back(std::string(item));
  return hvx::Value(std::move(array));
}

// Returns a copy, because the list it reads from is a temporary that ends with this statement. The
// unchecked dereference holds because companionList builds an array even from no items.
hvx::Value::Array companionArray(std::initializer_list<const char*> items) { return *companionList(items).arrayValue(); }

// Gives the domain, a space and the code, so an error of domain "net" and code 7 reads "net 7"; no
// error reads "nil". The expected answers in the tests are written in this form.
std::string companionErrorText(const std::optional<HVXError>& error) {
  return error ? error->domain() + " " + std::to_string(error->code()) : "nil";
}

// The caller's listener: the events it hears, as "event(arguments)".
class CompanionAnswersListener final : public HVXDaemonListenerProtocol {
 public:
  // Kept in the order heard, and grows until a test clears it. Tests that check several requests
  // clear it in between, or the earlier answers would show up in the next comparison.
  std::vector<std::string> events;

// Each HVX_EVENT entry in the included list becomes an override that passes its own name and
// arguments to record, so an event added to the list is recorded without a change here. The
// __VA_OPT__ part drops the comma for an event without arguments. A list of two with no error, for
// example, gives "serviceUserIDsError([2], nil)".
#define HVX_EVENT(family, selector, method, ...) \
  void method(HVX_PP_PARAMS(__VA_ARGS__)) override { record(#method __VA_OPT__(, HVX_PP_NAMES(__VA_ARGS__))); }
#include "HVXAgent/core/api/HVXDaemonListenerProtocolOperations.inc"
#undef HVX_EVENT

 private:
  // Text is recorded bare, so an absent text and the text "nil" look the same in an event.
  static std::string describe(const std::optional<std::string>& text) { return text ? *text : "nil"; }
  static std::string describe(const std::optional<HVXError>& error) { return companionErrorText(error); }
  // Records just the number of elements, so expected answers don't check what a list holds. An
  // empty list gives "[0]" and an absent one "nil", a difference the admin token answers depend
  // on.
  static std::string describe(const std::optional<hvx::Value::Array>& list) {
    return list ? "[" + std::to_string(list->size()) + "]" : "nil";
  }
  // Takes every argument whose type is not exactly one of the three optionals above, because an
  // exact template match beats a conversion. Even a plain std::string would be recorded as "?" and
  // not as its text.
  template <typename Other>
  static std::string describe(const Other&) {
    return "?";
  }
  // Joins the described arguments with a fold over the comma operator, which runs left to right,
  // so they appear in the order of the event's parameters.
  template <typename... Arguments>
  void record(const char* method, const Arguments&... arguments) {
    std::string text = std::string(method) + "(";
    // Cleared after the first argument, so that later ones get a separator before them. With no
    // arguments the fold is empty, and the cast to void keeps the variable from being reported as
    // unused.
    bool first = true;
    ((text += (first ? "" : ", ") + describe(arguments), first = false), ...);
    (void)first;
    // Adds the event once its text is complete, closing bracket included; an event without
    // arguments reads "method()".
    events.push_back(text + ")");
  }
};

// The paired-device delivery: the infrastructure Wi-Fi preferences it is told.
class CompanionRecordingUTunDelivery final : public hvx::tunneldelivery::testing::QuietUTunDeliveryController {
 public:
  // Points at the fixture's log and is not owned here. SetUp has to set it before a handler runs,
  // since the recording method writes through it without a check.
  CompanionLog* log = nullptr;
  // Writes a comma after each service, the last one included, so true with "a" and "b" gives
  // "wifi(YES:a,b,)". The expected lines carry that trailing comma.
  void defaultPeerSetPreferInfraWiFiServices(bool prefer, const std::vector<std::string>& services) override {
    std::string line = std::string("wifi(") + (prefer ? "YES" : "NO") + ":";
    for (const std::string& service : services) line += service + ",";
    log->push_back(line + ")");
  }
  // The rest of the controller is not used by these requests.
  void setDelegate(std::weak_ptr<HVXUTunDeliveryControllerDelegate>) override {}
  void addConnectivityDelegate(std::weak_ptr<HVXUTunDeliveryControllerConnectivityDelegate>) override {}
  void removeConnectivityDelegate(const std::shared_ptr<HVXUTunDeliveryControllerConnectivityDelegate>&) override {}
  void setTopics(const std::set<std::string>&) override {}
  void admissionPolicyChangedForTopicAllowed(const std::optional<std::string>&, bool) override {}
  void defaultPeerSetLinkPreferences(const std::string&) override {}
  void localAccountSetupCompleted() override {}
  // The three peer queries answer no whatever a test has done, so results here don't depend on a
  // connected or nearby peer.
  bool defaultPeerIsConnected() const override { return false; }
  bool defaultPeerIsNearby() const override { return false; }
  bool defaultPeerIsCloudConnected() const override { return false; }
};

// The usage budget: its sync flags as they change.
class CompanionRecordingBudget final : public hvx::testing::StubCadenzInterface {
 public:
  // The same log the Wi-Fi recorder writes to. That lets a test check that the preference is
  // changed before the sync flag is set.
  CompanionLog* log = nullptr;
  // Calls the stub's own version first, so whatever it does with the flag still happens, and then
  // adds the line. With true the line is "initial(YES)".
  void setInitialSyncInProgress(bool inProgress) override {
    StubCadenzInterface::setInitialSyncInProgress(inProgress);
    log->push_back(std::string("initial(") + (inProgress ? "YES" : "NO") + ")");
  }
  void setReunionSyncInProgress(bool inProgress) override {
    StubCadenzInterface::setReunionSyncInProgress(inProgress);
    log->push_back(std::string("reunion(") + (inProgress ? "YES" : "NO") + ")");
  }
};

// Turns each byte into a character, so the tests use printable bytes: data holding the single byte
// 'd' reads "d". Absent data reads "nil", while empty data gives an empty text.
std::string companionDataText(const std::optional<hvx::Data>& data) {
  return data ? std::string(data->begin(), data->end()) : "nil";
}

// The proximity radio's link manager: every Velith call it gets, and its resets.
class CompanionRecordingLinks final : public ::HVXRZLinkManager {
 public:
  // Has to be set before the first call, as in the other recorders; SetUp does it for all four
  // together.
  CompanionLog* log = nullptr;
  // The options are recorded by their number of entries. Type 0 with data 'd' and an empty
  // dictionary gives "advertise(0,d,0)", and with no dictionary at all the last part is "nil".
  void startAdvertisingOfTypeWithDataWithOptions(int64_t type, const std::optional<hvx::Data>& data,
                                                 const std::optional<hvx::ValueDictionary>& options) override {
    log->push_back("advertise(" + std::to_string(type) + "," + companionDataText(data) + "," +
                   (options ? std::to_string(options->size()) : "nil") + ")");
  }
  void stopAdvertisingOfType(int64_t type) override { log->push_back("stopAdvertising(" + std::to_string(type) + ")"); }
  // Peers are recorded by count, so type 2 with one peer gives "scanPeers(2,d,m,1)". The separate
  // name shows that the variant with peers was reached and not the plain scan.
  void startScanningForTypeWithDataMaskPeers(int64_t type, const std::optional<hvx::Data>& data,
                                             const std::optional<hvx::Data>& mask,
                                             const std::optional<hvx::Value::Array>& peers) override {
    log->push_back("scanPeers(" + std::to_string(type) + "," + companionDataText(data) + "," + companionDataText(mask) +
                   "," + (peers ? std::to_string(peers->size()) : "nil") + ")");
  }
  void startScanningForTypeWithDataMask(int64_t type, const std::optional<hvx::Data>& data,
                                        const std::optional<hvx::Data>& mask) override {
    log->push_back("scan(" + std::to_string(type) + "," + companionDataText(data) + "," + companionDataText(mask) + ")");
  }
  // The line leaves out data, mask and peers, so a test sees the type and the two flags here and
  // nothing of the rest. Boosted comes before duplicates: false and true give "NO,YES".
  void startScanningForTypeWithDataMaskPeersBoostedScanDuplicates(int64_t type, const std::optional<hvx::Data>&,
                                                                  const std::optional<hvx::Data>&,
                                                                  const std::optional<hvx::Value::Array>&,
                                                                  bool boosted, bool duplicates) override {
    log->push_back("scanPeersBoosted(" + std::to_string(type) + "," + (boosted ? "YES" : "NO") + "," +
                   (duplicates ? "YES" : "NO") + ")");
  }
  // Differs from the variant with peers by name in the log, so a handler that called the wrong one
  // of the two would fail the comparison. Data and mask are left out here too.
  void startScanningForTypeWithDataMaskBoostedScanDuplicates(int64_t type, const std::optional<hvx::Data>&,
                                                             const std::optional<hvx::Data>&, bool boosted,
                                                             bool duplicates) override {
    log->push_back("scanBoosted(" + std::to_string(type) + "," + (boosted ? "YES" : "NO") + "," +
                   (duplicates ? "YES" : "NO") + ")");
  }
  void stopScanningForType(int64_t type) override { log->push_back("stopScanning(" + std::to_string(type) + ")"); }
  void velithStartTrackingPeerForType(const std::optional<std::string>& peer, int64_t type) override {
    log->push_back("track(" + peer.value_or("nil") + "," + std::to_string(type) + ")");
  }
  void velithStopTrackingPeerForType(const std::optional<std::string>& peer, int64_t type) override {
    log->push_back("untrack(" + peer.value_or("nil") + "," + std::to_string(type) + ")");
  }
  // Records whether a context came along, not which one, so the test can't tell one client's
  // context from another's.
  void clientInstanceCreatedWithMessageContext(const std::shared_ptr<QLMessageContext>& context) override {
    log->push_back(std::string("instanceCreated(") + (context ? "context" : "nil") + ")");
  }
  void sendReset() override { log->push_back("sendReset"); }
  // Not used by the requests.
  void connectToPeer(const std::string& peer) override { log->push_back("connectToPeer(" + peer + ")"); }
  // Like connectToPeer above, this leaves a line in the log. A handler that did pass a connect or
  // disconnect on would therefore add an unexpected line and fail its test.
  void disconnectFromPeer(const std::string& peer) override { log->push_back("disconnectFromPeer(" + peer + ")"); }
  void removeLink(const std::shared_ptr<HVXBTLELink>&) override {}
  void setAlwaysConnectedForCBUUID(const std::string&) override {}
  void setDelegate(std::weak_ptr<HVXRZLinkManagerDelegate>) override {}
  void addConnectivityDelegate(std::weak_ptr<HVXRZLinkManagerConnectivityDelegate>) override {}
  void removeConnectivityDelegate(const std::shared_ptr<HVXRZLinkManagerConnectivityDelegate>&) override {}
  bool isScanningOrAdvertising() const override { return false; }
  int64_t state() const override { return 3; }
  void clientInstancesRemoved() override {}
};

// The account registry of the device-identifier requests: one stored identifier per device.
class CompanionDeviceRegistry final : public hvx::testing::StubAccountController {
 public:
  CompanionLog* log = nullptr;
  // Maps a device's unique ID to its identifier; a missing entry means that none is stored. A call
  // without a unique ID uses the empty text as its key. Tests fill the map directly to set a
  // starting state without adding to the log.
  std::map<std::string, std::string> stored;
  // Null until a test sets it, which is how the tests get the case of a caller without a multiplex
  // account.
  std::shared_ptr<HVXDAccount> multiplexAccount;

  // Logs each call before touching the map, so removing an identifier that was not stored still
  // gives "setBTUUID(nil,dev)". Without an identifier the entry is erased, not set to an empty
  // text.
  void setBTUUIDOnDeviceWithUniqueID(const std::optional<std::string>& btUUID,
                                     const std::optional<std::string>& uniqueID) override {
    log->push_back("setBTUUID(" + btUUID.value_or("nil") + "," + uniqueID.value_or("nil") + ")");
    if (btUUID) {
      stored[uniqueID.value_or("")] = *btUUID;
    } else {
      stored.erase(uniqueID.value_or(""));
    }
  }
  // Reads the same map that setBTUUIDOnDeviceWithUniqueID writes. This gives the handler the old
  // identifier to compare the new one with, ignoring case.
  std::optional<std::string> cloudPairedIDForDeviceID(const std::optional<std::string>& uniqueID) const override {
    auto found = stored.find(uniqueID.value_or(""));
    return found == stored.end() ? std::nullopt : std::optional<std::string>(found->second);
  }
  std::shared_ptr<HVXDAccount> accountOnServiceWithType(const std::shared_ptr<HVXDService>& service,
                                                        int64_t type) const override {
    // Any service will do as long as it is not null, so a test can't tell from the account which
    // service was looked up. A type other than 1 gets no account.
    if (!service || type != 1 || !multiplexAccount) return nullptr;
    return multiplexAccount;
  }
};

// The accessory relay delivery: the messages handed to it.
class CompanionRecordingDelivery final : public PXMessageDelivery {
 public:
  // Holds the messages in the order sent and shares ownership of them, so a test can pick one up
  // later, fill in a response and run its completion block by hand.
  std::vector<std::shared_ptr<HVXBaseMessage>> sent;
  void sendMessage(std::shared_ptr<HVXBaseMessage> message) override { sent.push_back(std::move(message)); }
  void invalidate() override {}
  std::shared_ptr<HVXBaseMessage> currentMessage() const override { return nullptr; }
  // Returns everything handed over so far, including messages whose completion block a test has
  // already run, since nothing here takes a message off the list.
  std::vector<std::shared_ptr<HVXBaseMessage>> queuedMessages() const override { return sent; }
};

// GoogleTest builds a new fixture for each test, so the log, the map and the fakes start empty.
// Tests that loop over rows share one fixture and have to clear these between rows themselves.
class CompanionRequestsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // An empty dictionary stands for a known caller without any grant. That is not the same as an
    // empty optional, which stands for a caller the daemon doesn't know and which gets no answer
    // at all.
    frame_->entitlements = hvx::ValueDictionary();
    frame_->eventListener = listener_;
    frame_->domovaDelivery = delivery_;
    // All four recorders write to one log, so comparing it checks the order of effects across them
    // as well as the effects.
    utun_->log = &log_;
    budget_->log = &log_;
    links_->log = &log_;
    registry_->log = &log_;
    catalogue_->add(kCompanionMultiplexService);
    // The handler object was built with no arguments before SetUp runs, so the fakes reach it
    // through these instances. The listener, the delivery and the entitlements reach it by way of
    // the frame.
    hvx::Instances::installForTesting<hvx::core::DaemonRequestFrame>(frame_);
    hvx::Instances::installForTesting<HVXUTunDeliveryController>(utun_);
    hvx::Instances::installForTesting<HVXCadenzInterface>(budget_);
    hvx::Instances::installForTesting<HVXRZLinkManager>(links_);
    hvx::Instances::installForTesting<HVXDAccountController>(registry_);
    hvx::Instances::installForTesting<HVXDServiceController>(catalogue_);
    hvx::Instances::installForTesting<HVXVexloRegistrationKeyManager>(std::make_shared<hvx::testing::StubKeyManager>());
    // Made without a state, this monitor counts as unlocked since boot, which the identifier test
    // depends on when it expects no pairing to be noted. underFirstLock replaces it.
    hvx::Instances::installForTesting<QLSystemMonitor>(QLSystemMonitor::create());
  }
  // Takes the fakes out of the process-wide registry again, so that the next test doesn't start
  // with this one's instances.
  void TearDown() override { hvx::Instances::resetForTesting(); }

  // Needs the frame to hold a dictionary, because the optional is dereferenced without a check;
  // after a reset a test has to assign a new one first. A second grant under the same name takes
  // the place of the first, as the first-lock test requires.
  void entitle(std::string_view name, hvx::Value grant) { frame_->entitlements->set(std::string(name), grant); }
  // Puts the device in the state after a boot and before the first unlock: locked now and not yet
  // unlocked. It has to run before the request whose behaviour should depend on it.
  void underFirstLock() {
    QLSystemMonitorState state;
    state.unlockedSinceBoot = false;
    state.locked = true;
    hvx::Instances::installForTesting<QLSystemMonitor>(QLSystemMonitor::create(state));
  }

  // Lets tests run deferred work by hand: runReady for what is waiting on the main queue, advance
  // to move time on by seconds. Declared first, so it is built before the fakes and the handlers
  // and destroyed after them.
  platform::TestEngine engine_;
  // Holds what a request needs to know about its caller: the entitlements, the listener and the
  // push token, and flags such as clientGone and hardReset. Tests change these fields between
  // calls to play another caller.
  std::shared_ptr<RecordingRequestFrame> frame_ = std::make_shared<RecordingRequestFrame>();
  std::shared_ptr<CompanionAnswersListener> listener_ = std::make_shared<CompanionAnswersListener>();
  std::shared_ptr<CompanionRecordingUTunDelivery> utun_ = std::make_shared<CompanionRecordingUTunDelivery>();
  std::shared_ptr<CompanionRecordingBudget> budget_ = std::make_shared<CompanionRecordingBudget>();
  std::shared_ptr<CompanionRecordingLinks> links_ = std::make_shared<CompanionRecordingLinks>();
  std::shared_ptr<CompanionDeviceRegistry> registry_ = std::make_shared<CompanionDeviceRegistry>();
  std::shared_ptr<ServiceCatalogue> catalogue_ = std::make_shared<ServiceCatalogue>();
  std::shared_ptr<CompanionRecordingDelivery> delivery_ = std::make_shared<CompanionRecordingDelivery>();
  std::shared_ptr<hvx::requests::HVXDaemonCompanionRequests> requests_ =
      std::make_shared<hvx::requests::HVXDaemonCompanionRequests>();
  // Each request uses this one context, so they all come from the same caller. The test of a
  // leaving client passes this context's local object to name who has left.
  QLMessageContext context_;
  // Each entry is one call made to a recorder, in the order the calls arrived.
  CompanionLog log_;
};

}  // namespace

// ---- sync notices ----

// Which grants let a notice through, what it changes, and what the reunion notices answer. A
// refused reunion notice is answered with the local-pairing error 3, so the client's request
// completes; a refused initial notice is never answered.
TEST_F(CompanionRequestsTest, SyncNoticesNeedBooleanGrantsAndChangeThePreferenceOnlyForNamedServices) {
  enum class Notice { InitialStart, InitialDone, ReunionStart, ReunionDone };
  struct Row {
    const char* name;
    // An empty optional leaves the entitlement out altogether, while a false value puts it in as
    // false. The rows cover both, and the Wi-Fi grant works the same way.
    std::optional<hvx::Value> pairing;
    std::optional<hvx::Value> wifi;
    Notice notice;
    hvx::Value::Array services;
    CompanionLog work;
    std::vector<std::string> answers;
  };
  // The "r" is the request ID passed to both reunion notices below, and the client uses it to
  // match the answer to its request.
  const std::string refused = "localPairingResponseForRequestIDWithError(r, " +
                              std::string(HVXLocalPairingErrorDomain) + " 3)";
  // Services without the Wi-Fi grant refuse the whole notice: the sync flag stays as it is too,
  // although local pairing alone would allow that. With an empty list the grant isn't needed, so
  // the second row passes. A list grant counts as no grant for either entitlement.
  const std::vector<Row> rows = {
      {"both grants, services", hvx::Value(true), hvx::Value(true), Notice::InitialStart, companionArray({"a", "b"}),
       {"wifi(YES:a,b,)", "initial(YES)"}, {}},
      {"no services need only local pairing", hvx::Value(true), std::nullopt, Notice::InitialStart, {},
       {"initial(YES)"}, {}},
      {"services without the Wi-Fi grant", hvx::Value(true), std::nullopt, Notice::InitialDone, companionArray({"a"}),
       {}, {}},
      {"local pairing as a list", companionList({"a"}), hvx::Value(true), Notice::InitialStart, {}, {}, {}},
      {"Wi-Fi as a list", hvx::Value(true), companionList({"a"}), Notice::ReunionStart, companionArray({"a"}), {},
       {refused}},
      {"local pairing false", hvx::Value(false), hvx::Value(true), Notice::ReunionDone, {}, {}, {refused}},
      {"reunion start", hvx::Value(true), hvx::Value(true), Notice::ReunionStart, companionArray({"a"}),
       {"wifi(YES:a,)", "reunion(YES)"}, {"localPairingResponseForRequestIDWithError(r, nil)"}},
      {"a completion without a start", hvx::Value(true), hvx::Value(true), Notice::ReunionDone, companionArray({"a"}),
       {"wifi(NO:a,)", "reunion(NO)"}, {"localPairingResponseForRequestIDWithError(r, nil)"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Starts each row from nothing, because a grant left over from the row before would let a
    // notice through that should be refused.
    frame_->entitlements = hvx::ValueDictionary();
    if (row.pairing) entitle(kHVXLocalPairingEntitlement, *row.pairing);
    if (row.wifi) entitle(kHVXPreferInfraWiFiEntitlement, *row.wifi);
    log_.clear();
    listener_->events.clear();
    const std::optional<hvx::Value::Array> services = row.services;
    switch (row.notice) {
      case Notice::InitialStart:
        requests_->initialLocalSyncStartedForServicesMessageContext(services, context_);
        break;
      case Notice::InitialDone:
        requests_->initialLocalSyncCompletedForServicesMessageContext(services, context_);
        break;
      case Notice::ReunionStart:
        requests_->reunionSyncStartedForServicesRequestIDMessageContext(services, "r", context_);
        break;
      case Notice::ReunionDone:
        requests_->reunionSyncCompletedForServicesRequestIDMessageContext(services, "r", context_);
        break;
    }
    // Compared without running the engine, so both the changes and the answer have to happen
    // within the call itself.
    EXPECT_EQ(log_, row.work);
    EXPECT_EQ(listener_->events, row.answers);
  }
}

TEST_F(CompanionRequestsTest, AnUnregisteredCallerHearsNothingEvenForAReunionNotice) {
  // Leaves the frame with no dictionary at all, the mark of an unregistered caller. With an empty
  // dictionary the same notice would be answered with error 3.
  frame_->entitlements.reset();
  requests_->reunionSyncStartedForServicesRequestIDMessageContext(companionArray({"a"}), "r", context_);
  EXPECT_TRUE(log_.empty());
  EXPECT_TRUE(listener_->events.empty());
}

// A local-pairing client that leaves mid-sync no longer holds the preference on; services a
// completion already took back are not told again.
TEST_F(CompanionRequestsTest, ALeavingLocalPairingClientGivesBackTheServicesItStillHeld) {
  entitle(kHVXLocalPairingEntitlement, hvx::Value(true));
  entitle(kHVXPreferInfraWiFiEntitlement, hvx::Value(true));
  requests_->reunionSyncStartedForServicesRequestIDMessageContext(companionArray({"a", "b"}), "r", context_);
  requests_->reunionSyncCompletedForServicesRequestIDMessageContext(companionArray({"a"}), "r", context_);
  // The start took "a" and "b" and the completion gave "a" back, so the client now holds "b"
  // alone. Clearing here leaves the log to what its removal causes.
  log_.clear();
  requests_->localPairingClientRemoved(context_.localObject().get());
  EXPECT_TRUE(log_.empty()) << "told on the main queue, not under the registry's lock";
  engine_.runReady();
  // Just "b" is given back. A line naming "a" would take back a preference that the completion had
  // already withdrawn.
  EXPECT_EQ(log_, CompanionLog{"wifi(NO:b,)"});
  log_.clear();
  // A second removal of the same client has nothing left to give back, which shows that the first
  // one also cleared the record of held services.
  requests_->localPairingClientRemoved(context_.localObject().get());
  engine_.runReady();
  EXPECT_TRUE(log_.empty());
}

// ---- the paired device's updates ----

TEST_F(CompanionRequestsTest, SubServicesAreCheckedAgainstTheSuperService) {
  struct Row {
    const char* name;
    hvx::Value grant;
    // Written as the catalogue records them: the super service, the device, then each sub-service
    // followed by a comma.
    std::vector<std::string> updates;
  };
  // In the middle row the caller holds a grant for "x", one of the sub-services being set, and
  // still changes nothing, because the list has to name "super". A boolean true covers any
  // service.
  const std::vector<Row> rows = {
      {"granted for the super service", companionList({"super"}), {"super|dev|x,y,"}},
      {"granted only for a sub-service", companionList({"x"}), {}},
      {"granted as a boolean", hvx::Value(true), {"super|dev|x,y,"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    catalogue_->subServiceUpdates.clear();
    frame_->entitlements = hvx::ValueDictionary();
    entitle(kHVXSubServicesEntitlement, row.grant);
    requests_->updateSubServicesForServiceDeviceUniqueIDMessageContext(companionArray({"x", "y"}), "super", "dev",
                                                                      context_);
    EXPECT_EQ(catalogue_->subServiceUpdates, row.updates);
  }
}

// The identifier is stored unless it repeats the stored one ignoring case; each stored change
// resets the proximity radio clients five seconds later, one reset per request.
TEST_F(CompanionRequestsTest, ADeviceIdentifierIsStoredOnChangeAndResetsTheRadioClientsFiveSecondsLater) {
  struct Row {
    const char* name;
    std::optional<std::string> stored;
    std::optional<std::string> given;
    // What the log holds right after the call, before any time has passed. The delayed reset is
    // described separately by the next field.
    CompanionLog now;
    bool resets;
  };
  // Removing an identifier when none is stored still writes to the registry and still resets the
  // radio clients: two absent identifiers don't count as a repeat. The row with "ab-1" and "AB-1"
  // is the one that does nothing.
  const std::vector<Row> rows = {
      {"new", std::nullopt, "AB-1", {"setBTUUID(AB-1,dev)"}, true},
      {"changed", "AB-1", "CD-2", {"setBTUUID(CD-2,dev)"}, true},
      {"the same in other letter case", "ab-1", "AB-1", {}, false},
      {"a removal with nothing stored", std::nullopt, std::nullopt, {"setBTUUID(nil,dev)"}, true},
      {"a removal of a stored one", "AB-1", std::nullopt, {"setBTUUID(nil,dev)"}, true},
  };
  entitle(kHVXDeviceUUIDEntitlement, companionList({"svc"}));
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    registry_->stored.clear();
    // Written straight into the map and not through the setter, so the log stays empty until the
    // request is made.
    if (row.stored) registry_->stored["dev"] = *row.stored;
    log_.clear();
    requests_->setBTUUIDOnDeviceWithUniqueIDForServiceMessageContext(row.given, "dev", "svc", context_);
    EXPECT_EQ(log_, row.now);
    // Stops just short of the five seconds, and the next step of 0.2 takes the total to 5.1.
    // Together they pin down the delay, and each row's reset fires within its own row instead of
    // showing up in the next one's log.
    engine_.advance(4.9);
    EXPECT_EQ(log_, row.now) << "no reset before five seconds";
    engine_.advance(0.2);
    CompanionLog after = row.now;
    if (row.resets) after.push_back("sendReset");
    EXPECT_EQ(log_, after);
    // The frame's flag for a noted pairing has to stay off here, since the default monitor reports
    // a device that has been unlocked.
    EXPECT_FALSE(frame_->cloudPairing) << "unlocked since boot";
  }
}

// Each request brings its own timer. The second does not restart or replace the first, although
// both concern the same device.
TEST_F(CompanionRequestsTest, TwoIdentifiersWithinFiveSecondsGiveTwoResets) {
  entitle(kHVXDeviceUUIDEntitlement, hvx::Value(true));
  requests_->setBTUUIDOnDeviceWithUniqueIDForServiceMessageContext("AB-1", "dev", "svc", context_);
  engine_.advance(2);
  requests_->setBTUUIDOnDeviceWithUniqueIDForServiceMessageContext("CD-2", "dev", "svc", context_);
  // Takes the clock to 5.1 seconds: past the first request's reset, due at 5, but short of the
  // second's, due at 7 because it was made at 2.
  engine_.advance(3.1);
  EXPECT_EQ(log_, (CompanionLog{"setBTUUID(AB-1,dev)", "setBTUUID(CD-2,dev)", "sendReset"}));
  // Now at 7.1 seconds, so the second reset has fired as well.
  engine_.advance(2);
  EXPECT_EQ(log_, (CompanionLog{"setBTUUID(AB-1,dev)", "setBTUUID(CD-2,dev)", "sendReset", "sendReset"}));
}

// Before the first unlock the pairing is noted even when nothing changes; a caller without the
// entitlement for the service changes nothing.
TEST_F(CompanionRequestsTest, UnderTheFirstLockThePairingIsNotedEvenWithoutAChange) {
  underFirstLock();
  entitle(kHVXDeviceUUIDEntitlement, companionList({"other"}));
  requests_->setBTUUIDOnDeviceWithUniqueIDForServiceMessageContext("AB-1", "dev", "svc", context_);
  // Goes past the five-second delay, so a reset that had been scheduled by mistake would be in the
  // log by now.
  engine_.advance(6);
  EXPECT_TRUE(log_.empty());
  EXPECT_FALSE(frame_->cloudPairing);

  entitle(kHVXDeviceUUIDEntitlement, companionList({"svc"}));
  // Equals the identifier given below except for letter case, so nothing is written and no reset
  // follows. That leaves the noted pairing as the one effect to check.
  registry_->stored["dev"] = "ab-1";
  requests_->setBTUUIDOnDeviceWithUniqueIDForServiceMessageContext("AB-1", "dev", "svc", context_);
  engine_.advance(6);
  EXPECT_TRUE(log_.empty());
  EXPECT_TRUE(frame_->cloudPairing);
}

// Only an internal install posts the registration event, titled by whether the identifier is
// added or removed.
TEST_F(CompanionRequestsTest, AnInternalInstallPostsTheCloudPairingEvent) {
  hvx::test::TemporaryDirectory dir("hvx-companion-device");
  ASSERT_FALSE(dir.path().empty());
  // Installs device support that reads its facts from a property list with the wanted
  // isInternalInstall value. Both the store and the support object are new each time, so a value
  // read for an earlier row can't carry over.
  auto deviceWith = [&](bool internal) {
    const std::filesystem::path file = dir.path() / (internal ? "internal.plist" : "customer.plist");
    hvx::test::writeFile(file, *hvx::XmlPlistWriter::encode(hvx::Value(hvx::ValueDictionary{
                                                                {"isInternalInstall", hvx::Value(internal)}}))
                                    .bytes);
    hvx::Instances::installForTesting<PXDeviceSupport>(
        std::make_shared<PXDeviceSupport>(std::make_shared<platform::DeviceFactsStore>(file)));
  };
  auto log = std::make_shared<hvx::RecordingLogSink>();
  // Sends log output to the recording sink for as long as this object lives, which is until the
  // test ends.
  hvx::ScopedLogSink scoped(log);
  entitle(kHVXDeviceUUIDEntitlement, hvx::Value(true));
  struct Row {
    const char* name;
    bool internal;
    std::optional<std::string> given;
    const char* event;  // empty: none
  };
  const std::vector<Row> rows = {
      {"customer install", false, "AB-1", ""},
      {"internal, added", true, "AB-1", "Nimbro Pairing Added"},
      {"internal, removed", true, std::nullopt, "Nimbro Pairing Removed"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    deviceWith(row.internal);
    // The first row stores "AB-1". Without this the second row would give the same identifier
    // again, count as a repeat and not test an added pairing at all.
    registry_->stored.clear();
    log->clear();
    requests_->setBTUUIDOnDeviceWithUniqueIDForServiceMessageContext(row.given, "dev", "svc", context_);
    // Looks for the words shared by both titles, so a customer install fails the row whichever of
    // the two it logs. The right side is true when the expected title is not empty.
    EXPECT_EQ(log->containsText("Nimbro Pairing"), *row.event != 0);
    if (*row.event) {
      EXPECT_TRUE(log->containsText(row.event));
    }
  }
}

// ---- the proximity radio ----

// Every request but connect and disconnect reaches the link manager unchanged for a client
// holding the Velith entitlement as a boolean; nothing reaches it otherwise.
TEST_F(CompanionRequestsTest, VelithRequestsReachTheLinkManagerOnlyForTheEntitled) {
  // Data and mask hold different bytes, so a handler that swapped the two would change the logged
  // line.
  const hvx::Data data{'d'};
  const hvx::Data mask{'m'};
  // The arguments differ from call to call for the same reason: types 0, 1, 2 and 7 appear in the
  // scans, and the two boosted scans use opposite pairs of flags, so crossed or swapped values
  // would show.
  auto sendAll = [&]() {
    requests_->velithClientInstanceCreatedWithMessageContext(context_);
    requests_->velithStartAdvertisingOfTypeWithDataWithOptionsMessageContext(0, data, hvx::ValueDictionary(), context_);
    requests_->velithStopAdvertisingOfTypeMessageContext(0, context_);
    requests_->velithStartScanningForTypeWithDataMaskMessageContext(1, data, mask, context_);
    requests_->velithStartScanningForTypeWithDataMaskPeersMessageContext(2, data, mask, companionArray({"p"}), context_);
    requests_->velithStartScanningForTypeWithDataMaskBoostedScanDuplicatesMessageContext(7, data, mask, true, false,
                                                                                        context_);
    requests_->velithStartScanningForTypeWithDataMaskPeersBoostedScanDuplicatesMessageContext(
        0, data, mask, companionArray({}), false, true, context_);
    requests_->velithStopScanningForTypeMessageContext(1, context_);
    requests_->velithStartTrackingPeerForTypeMessageContext("p", 0, context_);
    requests_->velithStopTrackingPeerForTypeMessageContext("p", 0, context_);
    // These last two calls leave no line even for an entitled caller, which is why twelve requests
    // match ten expected lines.
    requests_->velithConnectToPeerMessageContext("p", context_);
    requests_->velithDisconnectFromPeerMessageContext("p", context_);
  };
  struct Row {
    const char* name;
    std::optional<hvx::Value> grant;
    bool reaches;
  };
  const std::vector<Row> rows = {
      {"boolean true", hvx::Value(true), true},
      {"boolean false", hvx::Value(false), false},
      {"a list of services", companionList({"svc"}), false},
      {"none", std::nullopt, false},
  };
  // In the order sendAll makes the calls. The last 0 in "advertise(0,d,0)" is the size of the
  // empty options dictionary, so it also shows that the dictionary was passed on and not dropped.
  const CompanionLog all = {"instanceCreated(context)", "advertise(0,d,0)", "stopAdvertising(0)", "scan(1,d,m)",
                            "scanPeers(2,d,m,1)", "scanBoosted(7,YES,NO)", "scanPeersBoosted(0,NO,YES)",
                            "stopScanning(1)", "track(p,0)", "untrack(p,0)"};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    frame_->entitlements = hvx::ValueDictionary();
    if (row.grant) entitle(kHVXVelithEntitlement, *row.grant);
    log_.clear();
    sendAll();
    EXPECT_EQ(log_, row.reaches ? all : CompanionLog{});
  }
}

// ---- accessory relay tokens ----

TEST(CompanionDomovaResultTest, TheAdminTokenResultHoldsOneEntryOnlyWithAnAccessoryAndAToken) {
  const hvx::Data token{'t'};
  struct Row {
    const char* name;
    std::optional<std::string> accessory;
    std::optional<hvx::Data> token;
    std::optional<int64_t> expiry;
    std::vector<std::string> keys;  // empty: an empty result
  };
  // The expiry is the one optional part: without it the entry just lacks that key. A missing
  // accessory ID or token empties the whole result, even when an expiry is given.
  const std::vector<Row> rows = {
      {"everything", "acc", token, 99, {"accessory-id", "access-token", "expiry"}},
      {"no expiry", "acc", token, std::nullopt, {"accessory-id", "access-token"}},
      {"no accessory ID", std::nullopt, token, 99, {}},
      {"no token", "acc", std::nullopt, 99, {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const hvx::Value::Array result = hvx::requests::domovaAdminAccessTokensResult(row.accessory, row.token, row.expiry);
    if (row.keys.empty()) {
      EXPECT_TRUE(result.empty());
      continue;
    }
    // Ends the test here if there is no entry, because the next line reads the first element.
    ASSERT_EQ(result.size(), 1u);
    const hvx::ValueDictionary* entry = result[0].dictionaryValue();
    ASSERT_NE(entry, nullptr);
    // The size check together with the lookups below makes the set of keys exact, so an additional
    // key would fail too. The values behind the keys are not compared.
    EXPECT_EQ(entry->size(), row.keys.size());
    for (const std::string& key : row.keys) EXPECT_TRUE(entry->contains(key)) << key;
  }
}

// Without an enabled account-based multiplex account each request is answered once with the
// send error 2 and nothing is sent; an unentitled caller gets nothing at all.
TEST_F(CompanionRequestsTest, DomovaRequestsWithoutTheAccountAreAnsweredWithTheSendErrorAndSendNothing) {
  // The caller is entitled, but no test account has been set, so the registry finds none. This
  // separates a missing account from a missing grant, which the second half checks.
  entitle(kHVXDomovaAccessoryTokensEntitlement, companionList({kCompanionMultiplexService}));
  requests_->domovaGetServiceUserIDsWithMessageContext(context_);
  requests_->domovaGetAdminAccessTokensWithServiceUserIDAccessoryIDPairingTokenMessageContext("s", "a", hvx::Data{'p'},
                                                                                             context_);
  requests_->domovaGetConsentTokensWithServiceUserIDAccessoryIDsAdminIDMessageContext("s", companionArray({"a"}), "ad",
                                                                                     context_);
  requests_->domovaGetUserAccessTokensWithServiceUserIDUserIDUserHandleAccessoryRequestsMessageContext(
      "s", "u", "h", companionArray({}), context_);
  const std::string error = std::string(HVXSendErrorDomain) + " 2";
  // The answers are there without running the engine, in the order of the requests. The list part
  // is "nil" and not "[0]", so the client can tell an error from an empty result.
  EXPECT_EQ(listener_->events, (std::vector<std::string>{"serviceUserIDsError(nil, " + error + ")",
                                                         "adminAccessTokensError(nil, " + error + ")",
                                                         "consentTokensError(nil, " + error + ")",
                                                         "userAccessTokensError(nil, " + error + ")"}));
  EXPECT_TRUE(delivery_->sent.empty());

  listener_->events.clear();
  frame_->entitlements = hvx::ValueDictionary();
  // The grant is a list that names another service, so the refusal comes before any look at the
  // account. Even the refresh request, which an entitled caller gets an error for, stays
  // unanswered.
  entitle(kHVXDomovaAccessoryTokensEntitlement, companionList({"com.vexlo.other"}));
  requests_->domovaGetServiceUserIDsWithMessageContext(context_);
  requests_->domovaRefreshUserAccessTokensWithServiceUserIDUserIDAccessoryRequestsMessageContext("s", "u",
                                                                                                companionArray({}),
                                                                                                context_);
  EXPECT_TRUE(listener_->events.empty());
  EXPECT_TRUE(delivery_->sent.empty());
}

// With the account the request carries its certificate, the relay sub-service, the push token
// and the account's own user ID; the server's answer goes to the caller, and not to one gone.
TEST_F(CompanionRequestsTest, ADomovaRequestIsSentForTheAccountAndItsAnswerReachesOnlyAPresentCaller) {
  entitle(kHVXDomovaAccessoryTokensEntitlement, hvx::Value(true));
  auto account = std::make_shared<FakeAccount>();
  // Each value set on the registration is a different one, so the checks below show which field of
  // the message it ends up in: the handle as the user ID, and the certificate as the ID
  // certificate.
  std::shared_ptr<HVXVexloRegistration> registration = HVXVexloRegistration::init();
  registration->setKSHandle("ks-user");
  registration->setRegistrationCert(hvx::Data{'c'});
  // Two identities are registered, and the message is expected to carry the one listed first as
  // its own.
  registration->setUris(std::vector<std::string>{"mailto:one@example.com", "tel:+15550100"});
  account->registrationValue = registration;
  registry_->multiplexAccount = account;
  // Comes from the frame and not from the account, and is expected as the message's push token.
  frame_->token = hvx::Data{'k'};

  requests_->domovaGetServiceUserIDsWithMessageContext(context_);
  // Stops the test if nothing was sent, since the next line indexes into the list.
  ASSERT_EQ(delivery_->sent.size(), 1u);
  auto message = std::dynamic_pointer_cast<HVXDomovaCloudRelayServiceUserIDsMessage>(delivery_->sent[0]);
  ASSERT_NE(message, nullptr);
  EXPECT_EQ(message->userID(), std::optional<std::string>("ks-user"));
  EXPECT_EQ(message->IDCertificate(), std::optional<hvx::Data>(hvx::Data{'c'}));
  EXPECT_EQ(message->subService(), std::optional<std::string>("com.vexlo.private.ferrix.tamrix"));
  EXPECT_EQ(message->pushToken(), std::optional<hvx::Data>(hvx::Data{'k'}));
  EXPECT_EQ(message->selfURI(), std::optional<std::string>("mailto:one@example.com")) << "the identity signs for it";

  // Plays the server's part by hand: the response is put on the message first, then the completion
  // block is run with that message and no error. The handler reads the two IDs from the message,
  // and the listener records them as "[2]".
  message->setResponseServiceUserIDs(companionArray({"one", "two"}));
  message->completionBlock()(message, std::nullopt, 0, std::nullopt);
  EXPECT_TRUE(listener_->events.empty()) << "answered on the main queue";
  engine_.runReady();
  EXPECT_EQ(listener_->events, std::vector<std::string>{"serviceUserIDsError([2], nil)"});

  // An admin answer without a token: an empty result with the delivery's error.
  listener_->events.clear();
  requests_->domovaGetAdminAccessTokensWithServiceUserIDAccessoryIDPairingTokenMessageContext("s", "a", hvx::Data{'p'},
                                                                                             context_);
  ASSERT_EQ(delivery_->sent.size(), 2u);
  auto admin = std::dynamic_pointer_cast<HVXDomovaCloudRelayAdminAccessTokenMessage>(delivery_->sent[1]);
  ASSERT_NE(admin, nullptr);
  // Sets an accessory ID but no token, the case in which domovaAdminAccessTokensResult gives an
  // empty list. The caller should therefore see "[0]" and not "nil".
  admin->setResponseAccessoryID("a");
  // The caller was present when the request went out and is marked as gone before the answer
  // comes. Draining the main queue afterwards makes sure that an answer is not just late.
  frame_->clientGone = true;
  admin->completionBlock()(admin, HVXError("net", 7), 0, std::nullopt);
  engine_.runReady();
  EXPECT_TRUE(listener_->events.empty()) << "a caller gone by then hears nothing";
  frame_->clientGone = false;
  // Runs the same block a second time, now with the caller present again. The delivery's error
  // reaches the caller unchanged next to the empty list.
  admin->completionBlock()(admin, HVXError("net", 7), 0, std::nullopt);
  engine_.runReady();
  EXPECT_EQ(listener_->events, std::vector<std::string>{"adminAccessTokensError([0], net 7)"});
}

// No account is set here, and still the answer is the unsupported error and not the send error 2
// that the other relay requests give. It comes within the call, without the main queue.
TEST_F(CompanionRequestsTest, RefreshingUserTokensIsAnsweredUnsupported) {
  entitle(kHVXDomovaAccessoryTokensEntitlement, hvx::Value(true));
  requests_->domovaRefreshUserAccessTokensWithServiceUserIDUserIDAccessoryRequestsMessageContext("s", "u",
                                                                                                companionArray({}),
                                                                                                context_);
  EXPECT_EQ(listener_->events, std::vector<std::string>{"refreshUserAccessTokensError(nil, " +
                                                         std::string(HVXDomovaAccessoryTokensErrorDomain) + " 1)"});
  EXPECT_TRUE(delivery_->sent.empty());
}

// ---- the entitlement table: every companion handler × the caller's entitlements ----

namespace {

using CompanionCall = std::function<void(hvx::requests::HVXDaemonCompanionRequests&, const QLMessageContext&)>;

// One handler with the rules its entitlement follows. The test works out the expected outcome from
// these fields alone, so a new handler needs a row here and no change to the loop.
struct CompanionHandlerRow {
  const char* name;
  std::string_view entitlement;
  const char* listService;  // the service a list grant names
  // False for entitlements that take just a boolean. Connect and disconnect have both this and
  // booleanAccepted set to false, since no grant makes them reach the link manager.
  bool listAccepted;
  bool booleanAccepted;
  // Makes the request with fixed arguments. For an accepted caller these have to leave at least
  // one trace in the log, the catalogue or the delivery, or the test will take the request as
  // refused.
  CompanionCall call;
  // Also empty for the relay token rows: their message is sent, but the test doesn't run its
  // completion block, so no answer comes back.
  const char* answerWhenForwarded;  // empty: none
  const char* answerWhenRefused;    // to a present caller; empty: none
};

std::vector<CompanionHandlerRow> companionHandlerRows() {
  using R = hvx::requests::HVXDaemonCompanionRequests;
  using C = const QLMessageContext&;
  // The lambdas below capture this and the empty list by value, because the rows are used after
  // this function has returned.
  const hvx::Data data{'d'};
  // A list that is present but empty. With no services named the Wi-Fi grant isn't needed, so the
  // four sync rows depend on the local-pairing entitlement alone.
  const std::optional<hvx::Value::Array> none(hvx::Value::Array{});
  const char* reunionOK = "localPairingResponseForRequestIDWithError(r, nil)";
  // Spells the domain out, while the sync notice test builds the same text from
  // HVXLocalPairingErrorDomain. A change to that constant would therefore fail here.
  const char* reunionRefused = "localPairingResponseForRequestIDWithError(r, com.vexlo.hvx.local-pairing 3)";
  return {
      {"initialStarted", kHVXLocalPairingEntitlement, "svc", false, true,
       [none](R& r, C c) { r.initialLocalSyncStartedForServicesMessageContext(none, c); }, "", ""},
      {"initialCompleted", kHVXLocalPairingEntitlement, "svc", false, true,
       [none](R& r, C c) { r.initialLocalSyncCompletedForServicesMessageContext(none, c); }, "", ""},
      {"reunionStarted", kHVXLocalPairingEntitlement, "svc", false, true,
       [none](R& r, C c) { r.reunionSyncStartedForServicesRequestIDMessageContext(none, "r", c); }, reunionOK,
       reunionRefused},
      {"reunionCompleted", kHVXLocalPairingEntitlement, "svc", false, true,
       [none](R& r, C c) { r.reunionSyncCompletedForServicesRequestIDMessageContext(none, "r", c); }, reunionOK,
       reunionRefused},
      {"updateSubServices", kHVXSubServicesEntitlement, "svc", true, true,
       [](R& r, C c) { r.updateSubServicesForServiceDeviceUniqueIDMessageContext(companionArray({"x"}), "svc", "dev", c); },
       "", ""},
      {"setBTUUID", kHVXDeviceUUIDEntitlement, "svc", true, true,
       [](R& r, C c) { r.setBTUUIDOnDeviceWithUniqueIDForServiceMessageContext("AB", "dev", "svc", c); }, "", ""},
      {"velithClientInstanceCreated", kHVXVelithEntitlement, "svc", false, true,
       [](R& r, C c) { r.velithClientInstanceCreatedWithMessageContext(c); }, "", ""},
      {"velithStartAdvertising", kHVXVelithEntitlement, "svc", false, true,
       [data](R& r, C c) { r.velithStartAdvertisingOfTypeWithDataWithOptionsMessageContext(0, data, std::nullopt, c); },
       "", ""},
      {"velithStopAdvertising", kHVXVelithEntitlement, "svc", false, true,
       [](R& r, C c) { r.velithStopAdvertisingOfTypeMessageContext(0, c); }, "", ""},
      {"velithStartScanning", kHVXVelithEntitlement, "svc", false, true,
       [data](R& r, C c) { r.velithStartScanningForTypeWithDataMaskMessageContext(0, data, data, c); }, "", ""},
      {"velithStartScanningPeers", kHVXVelithEntitlement, "svc", false, true,
       [data, none](R& r, C c) { r.velithStartScanningForTypeWithDataMaskPeersMessageContext(0, data, data, none, c); },
       "", ""},
      {"velithStartScanningBoosted", kHVXVelithEntitlement, "svc", false, true,
       [data](R& r, C c) {
         r.velithStartScanningForTypeWithDataMaskBoostedScanDuplicatesMessageContext(0, data, data, true, true, c);
       }, "", ""},
      {"velithStartScanningPeersBoosted", kHVXVelithEntitlement, "svc", false, true,
       [data, none](R& r, C c) {
         r.velithStartScanningForTypeWithDataMaskPeersBoostedScanDuplicatesMessageContext(0, data, data, none, true,
                                                                                         true, c);
       }, "", ""},
      {"velithStopScanning", kHVXVelithEntitlement, "svc", false, true,
       [](R& r, C c) { r.velithStopScanningForTypeMessageContext(0, c); }, "", ""},
      {"velithStartTracking", kHVXVelithEntitlement, "svc", false, true,
       [](R& r, C c) { r.velithStartTrackingPeerForTypeMessageContext("p", 0, c); }, "", ""},
      {"velithStopTracking", kHVXVelithEntitlement, "svc", false, true,
       [](R& r, C c) { r.velithStopTrackingPeerForTypeMessageContext("p", 0, c); }, "", ""},
      {"velithConnect", kHVXVelithEntitlement, "svc", false, false,
       [](R& r, C c) { r.velithConnectToPeerMessageContext("p", c); }, "", ""},
      {"velithDisconnect", kHVXVelithEntitlement, "svc", false, false,
       [](R& r, C c) { r.velithDisconnectFromPeerMessageContext("p", c); }, "", ""},
      {"domovaServiceUserIDs", kHVXDomovaAccessoryTokensEntitlement, kCompanionMultiplexService, true, true,
       [](R& r, C c) { r.domovaGetServiceUserIDsWithMessageContext(c); }, "", ""},
      {"domovaAdminTokens", kHVXDomovaAccessoryTokensEntitlement, kCompanionMultiplexService, true, true,
       [data](R& r, C c) {
         r.domovaGetAdminAccessTokensWithServiceUserIDAccessoryIDPairingTokenMessageContext("s", "a", data, c);
       }, "", ""},
      {"domovaConsentTokens", kHVXDomovaAccessoryTokensEntitlement, kCompanionMultiplexService, true, true,
       [none](R& r, C c) { r.domovaGetConsentTokensWithServiceUserIDAccessoryIDsAdminIDMessageContext("s", none, "a", c); },
       "", ""},
      {"domovaUserTokens", kHVXDomovaAccessoryTokensEntitlement, kCompanionMultiplexService, true, true,
       [none](R& r, C c) {
         r.domovaGetUserAccessTokensWithServiceUserIDUserIDUserHandleAccessoryRequestsMessageContext("s", "u", "h", none,
                                                                                                     c);
       }, "", ""},
  };
}

struct CompanionCallerColumn {
  const char* name;
  // NoClient leaves the frame without a dictionary and Nothing leaves an empty one.
  // RegistrationTrue grants an entitlement of another family, to show that a boolean true counts
  // just for the entitlement it is stored under.
  enum class Grant { NoClient, Nothing, ListWith, ListWithout, True, False, RegistrationTrue } grant;
  // Set together with a boolean true grant, so that a refusal in that column can come from the
  // reset alone.
  bool hardReset;
};

}  // namespace

// Runs 22 rows against 8 columns, 176 pairs in all. Each is checked for whether any effect was
// recorded and for the exact answers the caller heard.
TEST_F(CompanionRequestsTest, EveryHandlerIsForwardedOnlyForTheGrantItsFamilyAccepts) {
  using Grant = CompanionCallerColumn::Grant;
  const CompanionCallerColumn columns[] = {
      {"no client", Grant::NoClient, false},
      {"no entitlements", Grant::Nothing, false},
      {"list with the service", Grant::ListWith, false},
      {"list without the service", Grant::ListWithout, false},
      {"boolean true", Grant::True, false},
      {"boolean false", Grant::False, false},
      {"the registration entitlement as a boolean", Grant::RegistrationTrue, false},
      {"boolean true after a hard reset", Grant::True, true},
  };
  // Gives the relay token rows an account, so that an accepted request gets as far as sending a
  // message. Without it they would end in the send error, and a granted request would look
  // refused.
  auto account = std::make_shared<FakeAccount>();
  account->registrationValue = HVXVexloRegistration::init();
  registry_->multiplexAccount = account;
  for (const CompanionHandlerRow& row : companionHandlerRows()) {
    for (const CompanionCallerColumn& column : columns) {
      SCOPED_TRACE(std::string(row.name) + " / " + column.name);
      frame_->entitlements = hvx::ValueDictionary();
      switch (column.grant) {
        case Grant::NoClient: frame_->entitlements.reset(); break;
        case Grant::Nothing: break;
        // Names the service that the row's own call uses: the multiplex service for the relay
        // token rows and "svc" for the others. For updateSubServices that is the super service,
        // not the sub-service "x".
        case Grant::ListWith: entitle(row.entitlement, companionList({row.listService})); break;
        case Grant::ListWithout: entitle(row.entitlement, companionList({"com.vexlo.other"})); break;
        case Grant::True: entitle(row.entitlement, hvx::Value(true)); break;
        case Grant::False: entitle(row.entitlement, hvx::Value(false)); break;
        case Grant::RegistrationTrue: entitle(kHVXRegistrationEntitlement, hvx::Value(true)); break;
      }
      // Assigned for each pair, so the hard reset of the last column is taken back before the next
      // handler's first column.
      frame_->hardReset = column.hardReset;
      log_.clear();
      listener_->events.clear();
      catalogue_->subServiceUpdates.clear();
      delivery_->sent.clear();
      // Without this the setBTUUID row would store "AB" under the list grant and then repeat it
      // under the boolean grant. A repeat logs nothing, so the accepted request would look
      // refused.
      registry_->stored.clear();

      row.call(*requests_, context_);
      // Lets the five-second radio reset fire within the pair that caused it. Left pending, it
      // would write to the log of a later pair and make a refused request look forwarded.
      engine_.advance(6);

      // Handlers leave their traces in three different places, and one entry in any of them counts
      // as forwarded. What the entry says is left to the tests above.
      const bool forwarded = !log_.empty() || !catalogue_->subServiceUpdates.empty() || !delivery_->sent.empty();
      // For setBTUUID both a list naming "svc" and a boolean true are accepted. For a Velith scan
      // just the boolean is, and for velithConnect neither, so no column expects it to be
      // forwarded. A hard reset overrules any grant.
      const bool accepted = !column.hardReset && ((column.grant == Grant::ListWith && row.listAccepted) ||
                                                  (column.grant == Grant::True && row.booleanAccepted));
      EXPECT_EQ(forwarded, accepted);
      std::vector<std::string> expected;
      const char* answer = accepted ? row.answerWhenForwarded : row.answerWhenRefused;
      // A caller without a client record expects no answer even where the row has a refusal text.
      // After a hard reset the caller is still present, so a refused reunion notice is expected to
      // be answered with error 3 there too.
      if (*answer && column.grant != Grant::NoClient) expected.push_back(answer);
      EXPECT_EQ(listener_->events, expected);
    }
  }
}
