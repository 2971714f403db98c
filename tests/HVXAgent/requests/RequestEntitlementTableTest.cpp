// Every row of the request table against the guard its handler asks: decoded as a client sends
// it, performed by the daemon's handlers with halvixd's request delegates installed, from a
// caller every guard refuses. A row added to the table without an entry here fails.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "HVXAgent/core/api/DaemonRequestFrame.h"
#include "HVXAgent/core/api/LocalPairingNeighbours.h"
#include "HVXAgent/core/clients/DaemonRequestHandlers.h"
#include "HVXAgent/core/ipc/CallDecoding.h"
#include "HVXAgent/core/ipc/CallKeys.h"
#include "HVXAgent/core/ipc/DaemonRequestDispatch.h"
#include "HVXAgent/core/ipc/ProtocolTable.h"
#include "HVXAgent/requests/HVXDaemonAccountRequests.h"
#include "HVXAgent/requests/HVXDaemonCompanionRequests.h"
#include "HVXAgent/requests/HVXDaemonRegistrationRequests.h"
#include "HVXAgent/requests/LocalPairingRequests.h"
#include "HVXAgent/sessions/api/HVXDSession.h"
#include "HVXAgent/sessions/api/HVXDSessionController.h"
#include "platform/base/UniqueFd.h"
#include "platform/instances/Instances.h"
#include "platform/ipc/QLMessageContext.h"
#include "platform/log/Logger.h"
#include "platform/runtime/TestEngine.h"
#include "tests/HVXAgent/accounts/fakes/StubAccountController.h"
#include "tests/HVXAgent/core/ipc/CallSamples.h"
#include "tests/HVXAgent/sessions/fakes/QuietSession.h"
#include "tests/HVXAgent/sessions/fakes/RecordingSessionController.h"

namespace {

using RequestTableAsks = std::vector<std::string>;

// Entitlement names without their common prefix, as the table below writes them.
std::string requestTableShortName(std::string_view entitlement) {
  // The prefix is 22 characters, so "com.vexlo.private.hvx.registration" becomes "registration".
  // An entitlement under another prefix is kept whole and so shows up in full in a mismatch.
  constexpr std::string_view prefix = "com.vexlo.private.hvx.";
  // substr clamps its length to the string, so a name shorter than the prefix compares unequal and
  // is returned as it came. Starting at position 0 cannot throw, even for an empty view.
  if (entitlement.substr(0, prefix.size()) == prefix) entitlement.remove_prefix(prefix.size());
  return std::string(entitlement);
}

// The daemon side every guard asks, refusing each: it records "registered" (registered and no
// hard reset), "E" (E as a boolean), "E for service S" and "E for account A" (the account
// guard), S and A as the handler passed them ("nil" when absent).
class RequestTableRefusingFrame final : public hvx::core::DaemonRequestFrame {
 public:
  // One list serves two fakes: the fixture hands its address to the pairing neighbours, so frame
  // asks and pairing asks land here in the order they were made. The test empties it before each
  // row.
  RequestTableAsks asks;

  // The only guard that names no entitlement, hence the fixed word. A row expecting "registered"
  // shows that its handler came through this method and not through an entitlement check.
  bool validateListenerForLocalObject(const std::shared_ptr<QLLocalObject>&) override {
    asks.push_back("registered");
    return false;
  }
  // The bare entitlement name is recorded, with no service or account after it.
  // "registration-reset" for hardDeregister has that form, while "registration for account text-1"
  // comes from the account guard.
  bool validateListenerForLocalObjectAndCheckEntitlement(const std::shared_ptr<QLLocalObject>&,
                                                         std::string_view entitlement) override {
    asks.push_back(requestTableShortName(entitlement));
    return false;
  }
  bool validateListenerForLocalObjectAndCheckEntitlementForAccessToServiceWithIdentifier(
      const std::shared_ptr<QLLocalObject>&, std::string_view entitlement,
      const std::optional<std::string>& service) override {
    // The service is written as received, so "registration for service text-2" proves the handler
    // passed its second argument and not, say, the login ID in front of it. A missing service is
    // spelled "nil" to keep it apart from a guard that takes no service.
    asks.push_back(requestTableShortName(entitlement) + " for service " + service.value_or("nil"));
    return false;
  }
  std::shared_ptr<HVXDAccount> accountWithIdentifierLocalObjectRequiredEntitlement(
      const std::optional<std::string>& uniqueID, const std::shared_ptr<QLLocalObject>&,
      std::string_view entitlement) override {
    // The refusal here is a null account and not a false, so the handler has nothing to act on. It
    // may still ask again afterwards: kickGetDependentForAccount: is expected to record the
    // account form and then the bare "nimbro-sign-in-hack".
    asks.push_back(requestTableShortName(entitlement) + " for account " + uniqueID.value_or("nil"));
    return nullptr;
  }
  // The block runs, so that the entitlements tested inside it show; each of them refuses.
  bool validateListenerForLocalObjectAndPerformBlock(const std::shared_ptr<QLLocalObject>&,
                                                     const ValidatedBlock& block) override {
    // Index 0 stands for a single client. Returning true afterwards reports the outer validation
    // as passed, which leaves the refusing to the checks made inside the block. Were the block
    // skipped, rows guarded that way would record nothing and look unguarded.
    block(0);
    return true;
  }
  bool clientAtIndexIsEntitledToAccessServiceForEntitlementShouldWarn(size_t, const std::optional<std::string>& service,
                                                                     std::string_view entitlement, bool) override {
    // An absent service adds nothing here, unlike the service guard above, which writes "for
    // service nil". The two spellings let an expected row tell a per-client check without a
    // service from a service guard that was handed none.
    asks.push_back(requestTableShortName(entitlement) + (service ? " for service " + *service : std::string()));
    return false;
  }
  // The caller has no proxy to be answered through. This and the plain overrides below give fixed
  // answers and drop what they are told, so no row can change the state that the next row sees.
  EventProxy listenerForLocalObject(const std::shared_ptr<QLLocalObject>&) override { return nullptr; }
  void setIsHardReset(bool) override {}
  bool isHardReset() const override { return false; }
  bool cloudPairingBeforeFirstUnlock() const override { return false; }
  void setCloudPairingBeforeFirstUnlock(bool) override {}
  void dropQueuedBroadcastsForServices(const std::vector<std::shared_ptr<::HVXDService>>&) override {}
  void updateTopics() override {}
  // The interface returns a reference, so a member has to stand behind it; a temporary would
  // dangle as soon as the call returned.
  const std::shared_ptr<PXMessageDelivery>& domovaMessageDelivery() const override { return delivery_; }
  std::optional<hvx::Data> pushToken() const override { return std::nullopt; }

 private:
  // Nothing assigns it, so the handlers are given a null delivery object.
  std::shared_ptr<PXMessageDelivery> delivery_;
};

// The local-pairing requests' neighbours: the caller holds nothing ("pairing E" recorded); the
// rest answers empty and does nothing.
class RequestTablePairingNeighbours final : public hvx::core::LocalPairingNeighbours {
 public:
  // The list is borrowed, not owned. It has to outlive this object and stay at the same address,
  // which holds as long as the frame that contains it is alive.
  explicit RequestTablePairingNeighbours(RequestTableAsks* asks) : asks_(asks) {}
  bool callerHoldsEntitlement(const std::shared_ptr<QLLocalObject>&, std::string_view entitlement) override {
    // The word "pairing" in front separates these asks from the frame's. "pairing
    // local-pairing-api" came through this method, whereas the "local-pairing" of the local sync
    // rows came through the frame.
    asks_->push_back("pairing " + requestTableShortName(entitlement));
    return false;
  }
  EventProxy callerProxy(const std::shared_ptr<QLLocalObject>&) override { return nullptr; }
  EventProxy everyClientProxy() override { return nullptr; }
  std::optional<std::string> pairedDeviceUUIDString() override { return std::nullopt; }
  bool addLocalPairedDevice(const std::string&) override { return false; }
  bool removeLocalPairedDevice(const std::string&) override { return false; }
  bool isCurrentDevicePairedOrPairing() override { return false; }
  std::set<std::string> cbuuidsOfPairingDevices() override { return {}; }
  std::set<std::string> cbuuidsOfPairedDevices() override { return {}; }
  bool setPairedDeviceInfo(const std::optional<hvx::ValueDictionary>&) override { return false; }
  std::optional<hvx::ValueDictionary> pairedDevice() override { return std::nullopt; }
  // The block is dropped without being run, as are the completions of the two swaplet methods
  // below, so nothing that waits for them goes on. What a row records therefore comes from the
  // guard and not from work further along.
  void gatherLocalDeviceInfo(std::function<void(const std::optional<hvx::ValueDictionary>&)>) override {}
  void initiateSwaplet(const std::string&, std::function<void(const std::optional<std::string>&)>,
                       Completion) override {}
  void resetCommunicationStateBeforeSwaplet(Completion) override {}
  void tunnelStartLocalSetup() override {}
  void tunnelAddPairedDevice(const std::string&) override {}
  void tunnelConnectPairedDevice(const std::string&) override {}
  void tunnelDeletePairedDevice(const std::string&) override {}
  void tunnelObliterateConnectionInfo() override {}
  void addUTunPeerWithDeviceUniqueIDBtuuid(const std::string&, const std::string&) override {}
  void prepareForSwaplet() override {}
  void deliveryLocalSetupStarted() override {}
  void deliveryLocalSetupCompleted() override {}
  void defaultPeerUnpairStart() override {}
  void setAllowedTrafficClasses(const std::set<std::string>&) override {}
  void defaultPeerDropDisallowedMessages() override {}
  void accountsStartLocalSetup() override {}
  void accountsStopLocalSetup() override {}
  void dropQueuedBroadcastsForLocalOnlyServices() override {}
  void processMessagesUponUnpairing() override {}
  void processDisallowedMessages() override {}
  void tracePoint(uint32_t) override {}

 private:
  // Points into the frame's list, so clearing that list in place between rows keeps this pointer
  // valid.
  RequestTableAsks* asks_;
};

// Every session ID names a session of account "session-account".
class RequestTableSession final : public hvx::sessions::testing::QuietSession {
 public:
  // This is where the account in "session for account session-account" comes from. The rows of
  // that form show that the handler looked up the session first and put the session's own account
  // before the guard, since no sample argument is spelled that way.
  std::string accountID() const override { return "session-account"; }
};
// Supplies the pairing handlers when the daemon's side asks for them. The class it builds is the
// real one from the requests directory; only the neighbours it talks to are fakes.
class RequestTableDelegate final : public hvx::core::DaemonLocalPairingRequests {
 public:
  std::shared_ptr<hvx::core::LocalPairingRequestHandlers> handlersWithNeighbours(
      std::shared_ptr<hvx::core::LocalPairingNeighbours> neighbours) override {
    // The neighbours are moved on, so the handlers share ownership of the same object the fixture
    // passed in, and their asks reach the fixture's list.
    return std::make_shared<hvx::requests::LocalPairingRequests>(std::move(neighbours));
  }
};

// Rows whose guard the daemon's client registry keeps (listener updates, sends,
// acknowledgements, the messaging requests; core's own tests hold them) ask none of these.
const RequestTableAsks kRequestTableCoreGuard{};
// The two rows the dispatch drops: decoded, never handled.
const RequestTableAsks kRequestTableNoHandler{};
// Shared by the pairing rows that need the general pairing entitlement. Traffic classes and
// encryption keys have entitlements of their own and are spelled out in their rows.
const RequestTableAsks kRequestTablePairingAPI{"pairing local-pairing-api"};
// The account comes from the fake session, not from the "text-N" arguments.
const RequestTableAsks kRequestTableSession{"session for account session-account"};
// The requests that carry data, or override the ended reason, need this separate entitlement. A
// handler that fell back to the plain session check would record "session for ..." and fail its
// row.
const RequestTableAsks kRequestTablePrivateSession{"session-private for account session-account"};
// The service is a fixed name and no argument of the request. It keeps its full spelling because
// only the entitlement goes through the shortening function.
const RequestTableAsks kRequestTableDomova{"domova-accessory-tokens for service com.vexlo.private.ferrix.multiplex1"};

// What guards each row asks of a refused caller, in order; {} for a row without a guard. The
// sample arguments are "text-N" for the N-th argument: "for account text-2" names the account
// by the second argument.
const std::map<std::string, RequestTableAsks>& requestTableExpectedAsks() {
  // Built once, on the first call. The keys are full selectors, colons included, and have to match
  // the protocol table exactly. A map keeps a single entry per key without complaint, so a
  // selector listed twice would lose one of its two expectations. To work out an account entry,
  // count the argument: in updateAuthorizationCredentials:token:forAccount: the account comes
  // third, hence "text-3". An empty list can mean no guard, a guard kept by the client registry or
  // a row without a handler; the comparison treats all three alike, and only the constant's name
  // tells them apart.
  static const std::map<std::string, RequestTableAsks> expected = {
      {"setupAccountWithLoginID:serviceName:accountType:accountConfig:authToken:password:transactionID:",
       {"registration for service text-2"}},
      {"addAccountWithLoginID:serviceName:uniqueID:accountType:accountInfo:", {"registration for service text-2"}},
      {"_removeAccount:", {"registration for account text-1"}},
      {"_removeAndDeregisterAccount:", {"registration for account text-1"}},
      {"updateAccount:withAccountInfo:", {"registration for account text-1"}},
      {"enableAccount:", {"registration for account text-1"}},
      {"disableAccount:", {"registration for account text-1"}},
      {"setLoginID:forAccount:", {"registration for account text-2"}},
      {"authTokenChanged:forAccount:", {"registration for account text-2"}},
      {"passwordChanged:forAccount:", {"registration for account text-2"}},
      {"authenticationChangedForAccount:", kRequestTableNoHandler},
      {"authenticateAccount:", {"registration for account text-1"}},
      {"passwordUpdatedForAccount:", {"registration for account text-1"}},
      {"updateAuthorizationCredentials:token:forAccount:", {"registration for account text-3"}},
      {"validateProfileForAccount:", {"registration for account text-1"}},
      {"addAliases:toAccount:", {"registration for account text-2"}},
      {"removeAliases:fromAccount:", {"registration for account text-2"}},
      {"validateAliases:forAccount:", {"registration for account text-2"}},
      {"unvalidateAliases:forAccount:", {"registration for account text-2"}},
      {"registerAccount:", {"registration for account text-1"}},
      {"unregisterAccount:", {"registration for account text-1"}},
      {"_reregisterAndReidentify:account:", {"registration for account text-2"}},
      {"deactivateAndPurgeIdentifyForAccount:", {"registration for account text-1"}},
      {"hardDeregister", {"registration-reset"}},
      {"triggerFinalDeregister", {"registration-reset"}},
      {"kickGetDependentForAccount:", {"nimbro-sign-in-hack for account text-1", "nimbro-sign-in-hack"}},
      {"reRegisterWithUserID:action:service:", {"nimbro-sign-in-hack"}},
      {"nimbroSignInHackWithUserName:password:", {"nimbro-sign-in-hack"}},
      {"nimbroSignOutHack", {"nimbro-sign-in-hack"}},
      {"nimbroSignInWithUserName:authToken:password:accountInfo:accountStatus:handles:", {"nimbro-sign-in"}},
      {"nimbroUpdateForUserName:accountInfo:", {"nimbro-sign-in"}},
      {"nimbroSignOut", {"nimbro-sign-in"}},
      {"hvxNimbroSignInDataMigratorForID:", {"registered"}},
      {"startLocalSetup", {}},  // does nothing at all
      {"stopLocalSetup", kRequestTablePairingAPI},
      {"localSetupUnpair", kRequestTablePairingAPI},
      {"localSetupUnpairStart", kRequestTablePairingAPI},
      {"localSetupCompleted", kRequestTablePairingAPI},
      {"addPairedDevice:", kRequestTablePairingAPI},
      {"connectPairedDevice:", kRequestTablePairingAPI},
      {"deletePairedDevice:", kRequestTablePairingAPI},
      {"getLocalDeviceInfo", kRequestTablePairingAPI},
      {"getPairedDeviceInfo", kRequestTablePairingAPI},
      {"getDeliveryStats", {}},  // needs no entitlement
      {"initialLocalSyncStartedForServices:", {"local-pairing", "prefer-infra-wifi"}},
      {"initialLocalSyncCompletedForServices:", {"local-pairing", "prefer-infra-wifi"}},
      {"setAllowedTrafficClasses:", {"pairing allowed-traffic-classes"}},
      {"dropAllMessagesWithoutAnyAllowedClassifier", kRequestTablePairingAPI},
      {"addPairedDeviceWithID:requestID:", kRequestTablePairingAPI},
      {"connectPairedDeviceWithID:requestID:", kRequestTablePairingAPI},
      {"setupCompletedForPairedDeviceWithID:requestID:", kRequestTablePairingAPI},
      {"switchActivePairedDeviceWithID:requestID:", kRequestTablePairingAPI},
      {"deletePairedDeviceWithID:requestID:", kRequestTablePairingAPI},
      {"unpairStartForDeviceWithID:requestID:", kRequestTablePairingAPI},
      {"stopLocalPairingForDeviceWithID:requestID:", kRequestTablePairingAPI},
      {"unpairDeviceWithID:requestID:", kRequestTablePairingAPI},
      {"getPairingDevicesWithRequestID:", kRequestTablePairingAPI},
      {"getPairedDevicesWithRequestID:", kRequestTablePairingAPI},
      {"setAllowedTrafficClassifiersForDevice:classifiers:requestID:", {"pairing allowed-traffic-classes"}},
      {"dropAllMessagesWithoutAnyAllowedClassifierForDevice:requestID:", kRequestTablePairingAPI},
      {"reunionSyncStartedForServices:requestID:", {"local-pairing", "prefer-infra-wifi"}},
      {"reunionSyncCompletedForServices:requestID:", {"local-pairing", "prefer-infra-wifi"}},
      {"updateSubServices:forService:deviceUniqueID:", {"sub-services for service text-2"}},
      {"setPairedDeviceInfo:", {"pairing encryption-keys"}},
      {"incomingAccountSyncMessage:", {"account-sync"}},
      {"rollKeys", {"key-rolling"}},
      {"sendMessageWithSendParameters:", kRequestTableCoreGuard},
      {"cancelItemWithIdentifier:service:", kRequestTableCoreGuard},
      {"sendPersistedFile:userInfo:toDestinations:usingAccountWithUniqueID:identifier:", kRequestTableNoHandler},
      {"sendServerMessage:command:usingAccountWithUniqueID:", kRequestTableCoreGuard},
      {"setPreferInfraWiFi:service:", kRequestTableCoreGuard},
      {"setLinkPreferences:service:", kRequestTableCoreGuard},
      {"startOTRTest:priority:", kRequestTableCoreGuard},
      {"testCloudTXConnection:", kRequestTableCoreGuard},
      {"acknowledgeOutgoingMessageWithGUID:alternateCallbackID:forAccountWithUniqueID:", kRequestTableCoreGuard},
      {"acknowledgeMessageWithGUID:forAccountWithUniqueID:broadcastTime:messageSize:priority:",
       kRequestTableCoreGuard},
      {"acknowledgeMessageWithStorageGUID:realGUID:forAccountWithUniqueID:broadcastTime:messageSize:priority:broadcastID:connectionType:",
       kRequestTableCoreGuard},
      {"sendAppAckWithGUID:toDestination:forAccountWithUniqueID:connectionType:", kRequestTableCoreGuard},
      {"setListenerServices:commands:capabilities:", kRequestTableCoreGuard},
      {"registerForNotificationsOnServices:", kRequestTableCoreGuard},
      {"braskObject:objectContext:", kRequestTableSession},
      {"openSocketWithOptions:", {"self-session for service nil"}},
      {"closeSocketWithOptions:", {"self-session for service nil"}},
      {"setBTUUID:onDeviceWithUniqueID:forService:", {"device-uuid for service text-3"}},
      {"setupNewSessionWithConfiguration:", {"session for account nil"}},
      {"cleanupSession:", kRequestTableSession},
      {"sendInvitation:withOptions:", kRequestTableSession},
      {"sendInvitation:withData:declineOnError:", kRequestTablePrivateSession},
      {"cancelInvitation:", kRequestTableSession},
      {"cancelInvitation:withData:", kRequestTablePrivateSession},
      {"cancelInvitation:withRemoteEndedReasonOverride:", kRequestTablePrivateSession},
      {"acceptInvitation:", kRequestTableSession},
      {"acceptInvitation:withData:", kRequestTablePrivateSession},
      {"declineInvitation:", kRequestTableSession},
      {"declineInvitation:withData:", kRequestTablePrivateSession},
      {"endSession:", kRequestTableSession},
      {"endSession:withData:", kRequestTablePrivateSession},
      {"sendSessionMessage:toSession:", kRequestTablePrivateSession},
      {"setAudioEnabled:forSessionWithUniqueID:", kRequestTableSession},
      {"setMuted:forSessionWithUniqueID:", kRequestTableSession},
      {"setPreferences:forSessionWithUniqueID:", kRequestTableSession},
      {"setInviteTimetout:forSessionWithUniqueID:", kRequestTableSession},
      {"acknowledgeSessionID:clientID:", kRequestTableSession},
      {"velithClientInstanceCreated", {"velith"}},
      {"velithStartAdvertisingOfType:withData:withOptions:", {"velith"}},
      {"velithStopAdvertisingOfType:", {"velith"}},
      {"velithStartScanningForType:withData:mask:", {"velith"}},
      {"velithStartScanningForType:withData:mask:peers:", {"velith"}},
      {"velithStartScanningForType:withData:mask:boostedScan:duplicates:", {"velith"}},
      {"velithStartScanningForType:withData:mask:peers:boostedScan:duplicates:", {"velith"}},
      {"velithStopScanningForType:", {"velith"}},
      {"velithConnectToPeer:", {}},  // accepted and empty
      {"velithDisconnectFromPeer:", {}},  // accepted and empty
      {"velithStartTrackingPeer:forType:", {"velith"}},
      {"velithStopTrackingPeer:forType:", {"velith"}},
      {"reportQalmoSpam:toURI:", {"report-qalmo-spam"}},
      {"reportQalmoUnknownSender:messageID:messageServerTimestamp:toURI:", {"report-qalmo-spam"}},
      {"domovaGetServiceUserIDs", kRequestTableDomova},
      {"domovaGetAdminAccessTokensWithServiceUserID:accessoryID:pairingToken:", kRequestTableDomova},
      {"domovaGetConsentTokensWithServiceUserID:accessoryIDs:adminID:", kRequestTableDomova},
      {"domovaGetUserAccessTokensWithServiceUserID:userID:userHandle:accessoryRequests:", kRequestTableDomova},
      {"domovaRefreshUserAccessTokensWithServiceUserID:userID:accessoryRequests:", kRequestTableDomova},
      {"vexloCareSignInUserName:KSID:authToken:requestID:", {"vexlo-care-services"}},
      {"vexloCareSignOutUserWithRequestID:", {"vexlo-care-services"}},
      {"registrationControlSetRegistrationStateForRegistrationType:toState:requestID:", {"registration-control"}},
      {"registrationControlGetRegistrationStateForRegistrationType:requestID:", {"registration-control"}},
  };
  // A reference to the static map, valid until the program ends, so callers need not copy it.
  return expected;
}

class RequestEntitlementTableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    hvx::Logger::shared().setStandardErrorLoggingEnabled(false);
    hvx::requests::installAccountRequestHandlers();
    hvx::requests::installRegistrationRequestHandlers();
    hvx::requests::installCompanionRequestHandlers();
    hvx::Instances::installForTesting<hvx::core::DaemonLocalPairingRequests>(std::make_shared<RequestTableDelegate>());
    hvx::Instances::installForTesting<hvx::core::DaemonRequestFrame>(frame_);
    auto sessions = std::make_shared<hvx::sessions::testing::RecordingSessionController>();
    sessions->anySession = std::make_shared<RequestTableSession>();
    hvx::Instances::installForTesting<HVXDSessionController>(sessions);
    hvx::Instances::installForTesting<HVXDAccountController>(std::make_shared<hvx::testing::StubAccountController>());
  }
  void TearDown() override {
    hvx::Instances::resetForTesting();
    hvx::Logger::shared().resetSettingsForTesting();
  }

  // Declared first, so it is built before the other members and destroyed after them.
  platform::TestEngine engine_;
  std::shared_ptr<RequestTableRefusingFrame> frame_ = std::make_shared<RequestTableRefusingFrame>();
  // Takes the address of a member of *frame_, so frame_ has to be declared above this line:
  // members are initialised in the order of their declaration, whatever order the initialisers
  // suggest.
  std::shared_ptr<RequestTablePairingNeighbours> neighbours_ =
      std::make_shared<RequestTablePairingNeighbours>(&frame_->asks);
  // The weak pointer is empty, so these handlers have no client registry to reach. The rows whose
  // guard lives there therefore record nothing and are listed with the empty core-guard constant.
  hvx::core::DaemonRequestHandlers handlers_{std::weak_ptr<hvx::core::HVXDaemonClientRegistry>(), neighbours_};
};

}  // namespace

// Walks the protocol table itself, not the expected map, so a new row is picked up without
// touching this test. Each row is performed, the deferred work is run, and the recorded asks are
// compared. The final loop then checks the opposite direction.
TEST_F(RequestEntitlementTableTest, EveryRowAsksItsGuardFirst) {
  const std::map<std::string, RequestTableAsks>& expected = requestTableExpectedAsks();
  // Collects the selectors met in the table, for the check for leftover entries at the end.
  std::set<std::string> seen;
  for (const hvx::ProtocolOperation& operation : hvx::ProtocolTable::daemonProtocol().operations()) {
    const std::string selector(operation.selector);
    // Adds the selector to the failures reported inside this pass of the loop, which would
    // otherwise look the same for every row.
    SCOPED_TRACE(selector);
    seen.insert(selector);
    // Emptied in place and not replaced, because the pairing neighbours hold its address. Skipping
    // this would carry one row's asks into the next.
    frame_->asks.clear();
    // Such a row comes with a descriptor, so it skips decoding and dispatch and calls the handler
    // directly. Every row of this disposition goes through the one handler called here.
    if (operation.disposition == hvx::OperationDisposition::FromHandOver) {
      int ends[2] = {-1, -1};
      // A real connected pair, so the handler receives a descriptor that is open. A failed
      // assertion leaves the test body at once, but TearDown still runs.
      ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
      // The far end is held until the end of this block, so it stays open during the call and is
      // closed on the way out.
      hvx::UniqueFd kept(ends[1]);
      // Describes the object as a session socket and names a session. The ID itself is arbitrary,
      // since the fake controller knows every ID; the row then expects the session guard with that
      // session's account.
      hvx::ValueDictionary context{{"object-type", hvx::Value("socket")},
                                   {"socket-type", hvx::Value("session-socket")},
                                   {"sessionID", hvx::Value("S")}};
      // Ownership of the near end passes to the handler's argument, so this test must not close
      // ends[0] itself.
      handlers_.braskObjectObjectContextMessageContext(hvx::UniqueFd(ends[0]), context, QLMessageContext());
    } else {
      // Builds the message in the form the decoder takes: the selector under one key and the
      // arguments under another. Going through the decoder also checks that the sample arguments
      // are acceptable for the row.
      hvx::ValueDictionary message;
      message.set(hvx::kCallSelectorKey, hvx::Value(selector));
      message.set(hvx::kCallArgumentsKey, hvx::Value(hvxtest::sampleArguments(operation)));
      hvx::CallDecodeResult decoded = hvx::decodeCall(hvx::Value(message), hvx::ProtocolTable::daemonProtocol(), 0);
      // Has to be fatal, because the decoded call is dereferenced right after it. The refusal text
      // says why the decoder turned the message down.
      ASSERT_TRUE(decoded) << decoded.refusal;
      // Picks the handler from the decoded call. For the two rows without a handler nothing
      // happens here, and their empty expectation holds.
      hvx::dispatchRequest<QLMessageContext>(*decoded.call, handlers_, QLMessageContext());
    }
    // Gives work that was queued during the call a chance to run before the asks are compared.
    // Several passes let work queued by earlier work run too, and the fixed count keeps the loop
    // finite.
    for (int i = 0; i < 4; ++i) engine_.runReady();
    // find, not operator[], which a const map does not offer and which would turn a missing entry
    // into an empty expectation.
    auto row = expected.find(selector);
    if (row == expected.end()) {
      // Not fatal, so one run reports every row without an entry. The asks are printed to show
      // what the handler did, for comparison with what the new entry is meant to say.
      ADD_FAILURE() << "no entry; asked:" << ::testing::PrintToString(frame_->asks);
      continue;
    }
    // Compares the whole list, so order and number count as well: a second ask, a missing one or
    // two in the wrong order fails the row. A row expected to be empty fails as soon as it asks
    // anything of these fakes.
    EXPECT_EQ(frame_->asks, row->second);
  }
  // Catches entries whose selector was renamed or removed in the table. Without it they would stay
  // in the map unused, since the loop above looks up table selectors only.
  for (const auto& [selector, asks] : expected) EXPECT_TRUE(seen.count(selector)) << selector << " is in no row";
}
