// Feeds a peer's session commands to the session controller as the incoming path hands them
// over: byte 0 picks the command (INVITATION, ACCEPT, DECLINE, CANCEL, MESSAGE, END, REINITIATE),
// byte 1 the state and role of the session the command meets, byte 2 the sender's form (a push
// token or paired-device delivery, the placeholder or a URI, the session ID kept or forced) and
// the service (a legacy one or not), and
// the rest is the command's dictionary as a binary property list. Wrong kinds, missing keys and
// key material of any length must be refused or handled without a crash; afterwards the
// session's state is one of the seven and critical reliability is on exactly while a session
// is live.
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <span>
#include <string>

#include "HVXAgent/accounts/api/AccountSendSide.h"
#include "HVXAgent/core/HVXDService.h"
#include "HVXAgent/core/api/HVXDServiceController.h"
#include "HVXAgent/relay/api/HVXTrexaAllocator.h"
#include "HVXAgent/sessions/controller/HVXDSessionController.h"
#include "HVXAgent/tunnel/api/HVXUTunController.h"
#include "fuzz/support/PrepareProcess.h"
#include "platform/device/DeviceFactsStore.h"
#include "platform/device/PXNetworkSupport.h"
#include "platform/foundation/HVXDeviceProperties.h"
#include "platform/foundation/HVXServiceProperties.h"
#include "platform/instances/Instances.h"
#include "platform/plist/PlistDictionaryDecoder.h"
#include "platform/prefs/PreferenceStore.h"
#include "platform/prefs/SharedPreferenceStore.h"
#include "platform/runtime/TestEngine.h"
#include "platform/system/QLSystemMonitor.h"
#include "platform/strings/TokenURIs.h"
#include "tests/HVXAgent/accounts/fakes/FakeAccount.h"
#include "tests/HVXAgent/accounts/fakes/QuietAccountSendSide.h"
#include "tests/HVXAgent/accounts/fakes/StubAccountController.h"
#include "tests/HVXAgent/core/fakes/RecordingDaemon.h"
#include "tests/HVXAgent/pairing/FakePairingManager.h"
#include "tests/HVXAgent/relay/fakes/QuietTrexaAllocator.h"
#include "tests/HVXAgent/tunnel/fakes/RecordingUTunController.h"
#include "tests/support/TemporaryDirectory.h"

namespace {

// The topics and account IDs come in pairs, ordinary and legacy, and bit 0x10 of the form byte
// picks the pair. The session ID is shared: the prepared session is created under it and it is
// normally written into the payload, so that the command finds that session.
constexpr const char* kSessionFuzzTopic = "com.vexlo.qvt";
constexpr const char* kSessionFuzzLegacyTopic = "com.vexlo.private.ferrix.screensharing";
constexpr const char* kSessionFuzzAccountID = "FUZZ-ACCOUNT";
constexpr const char* kSessionFuzzLegacyAccountID = "FUZZ-LEGACY";
constexpr const char* kSessionFuzzRecipient = "mailto:b@example.com";
constexpr const char* kSessionFuzzPeerURI = "mailto:a@example.com";
constexpr const char* kSessionFuzzSessionID = "F-SESSION";
// Used both as the sender's token and, joined with the peer URI, as the session's destination, so
// a command that carries this token and URI comes from a peer the session knows.
const hvx::Data kSessionFuzzPeerToken{0xA1, 0xA2, 0xA3};

class SessionFuzzServices final : public ::HVXDServiceController {
 public:
  void updateSubServicesForServiceDeviceUniqueID(const std::vector<std::string>&, const std::string&,
                                                 const std::string&) override {}
  SessionFuzzServices(ServicePointer service, ServicePointer legacy)
      : service_(std::move(service)), legacy_(std::move(legacy)) {}
  ServicePointer serviceWithIdentifier(std::optional<std::string_view> id) const override {
    if (id && *id == kSessionFuzzLegacyTopic) return legacy_;
    return id && *id == kSessionFuzzTopic ? service_ : nullptr;
  }
  ServicePointer serviceWithName(std::optional<std::string_view> name) const override {
    return serviceWithIdentifier(name);
  }
  ServicePointer serviceWithPushTopic(std::optional<std::string_view> topic) const override {
    return serviceWithIdentifier(topic);
  }
  std::vector<ServicePointer> allServices() const override { return {service_, legacy_}; }
  std::vector<std::string> allServicesStrings() const override { return {}; }
  std::vector<ServicePointer> allServicesWithAdHocServiceType(uint32_t) const override { return {}; }
  std::vector<ServicePointer> allPrimaryServices() const override { return {service_, legacy_}; }

 private:
  ServicePointer service_;
  ServicePointer legacy_;
};

// Answers account lookups from two fixed accounts. Both pointers must be set before the first
// lookup, since the search by service reads legacy->serviceValue without a null check.
class SessionFuzzAccounts final : public hvx::testing::StubAccountController {
 public:
  std::shared_ptr<hvx::testing::FakeAccount> account;
  std::shared_ptr<hvx::testing::FakeAccount> legacy;
  std::shared_ptr<HVXDAccount> accountWithUniqueID(const std::string& id) const override {
    if (id == kSessionFuzzLegacyAccountID) return legacy;
    return id == kSessionFuzzAccountID ? account : nullptr;
  }
  std::shared_ptr<HVXDAccount> accountWithServiceNameAliasURI(const std::string& service,
                                                              const std::string& uri) const override {
    // Only the recipient's URI finds an account. The service is looser: any name but the legacy
    // topic, even an unknown one, gives the ordinary account.
    if (uri != kSessionFuzzRecipient) return nullptr;
    return service == kSessionFuzzLegacyTopic ? legacy : account;
  }
  std::shared_ptr<HVXDAccount> accountOnServiceWithType(const std::shared_ptr<HVXDService>& service,
                                                        int64_t) const override {
    // Services are compared by pointer, so the legacy account must hold the very object the
    // service controller hands out. Anything else, null included, gives the ordinary account, and
    // the type is ignored.
    return service == legacy->serviceValue ? legacy : account;
  }
  bool isDefaultPairedDeviceFromIDAccountUniqueIDServiceName(const std::string& fromID, const std::string&,
                                                            const std::string&) const override {
    // Only the sender decides, so form bit 0x02, which puts the placeholder in as the sender,
    // counts as paired-device delivery for either account and service.
    return fromID == HVXDefaultPairedDevice;
  }
};

// The disconnect completes at once, with an error every other time.
std::shared_ptr<hvx::tunnel::testing::RecordingUTunController> sessionFuzzTunnel() {
  auto tunnel = std::make_shared<hvx::tunnel::testing::RecordingUTunController>();
  tunnel->onDisconnect = [flip = false](const std::string&, HVXUTunController::ErrorHandler handler) mutable {
    flip = !flip;
    if (handler) handler(flip ? std::optional<HVXError>(HVXError("GlobalLink", 1)) : std::nullopt);
  };
  return tunnel;
}

class SessionFuzzAllocator final : public hvx::relay::testing::QuietTrexaAllocator {
 public:
  void enablePushHandler(bool) override {}
};

class SessionFuzzSendSide final : public hvx::accounts::testing::QuietAccountSendSide {
 public:
  void sendMessage(::HVXDAccount&, hvx::accounts::AccountMessageSend) override {}
  void sendMessageWithSendParameters(::HVXDAccount&, std::shared_ptr<HVXSendParameters>, WillSend,
                                     Completion) override {}
};

// The files of the run, made once: preferences and device facts under a directory of its own.
struct SessionFuzzFiles {
  hvx::test::TemporaryDirectory root{"hvx-session-fuzz"};
  std::shared_ptr<platform::PreferenceStore> prefs;
  std::shared_ptr<platform::DeviceFactsStore> facts;

  SessionFuzzFiles() {
    hvx::fuzz::quietenLog(hvx::LogLevel::Always);
    prefs = platform::PreferenceStore::open(root.path() / "prefs");
    if (!prefs) std::abort();
    {
      std::ofstream out(root.path() / "device.plist");
      out << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
          << "<key>isWiFiUsable</key><true/><key>wiFiLinkQuality</key><integer>2</integer>"
          << "<key>cellularLinkQuality</key><integer>0</integer></dict></plist>\n";
    }
    facts = std::make_shared<platform::DeviceFactsStore>(root.path() / "device.plist");
  }
};

// Destroyed at exit, when its directory goes.
SessionFuzzFiles& sessionFuzzFiles() {
  static SessionFuzzFiles files;
  return files;
}

// Everything one input touches, made for that input and gone with it, so that what an input
// leaves behind shows as a leak.
struct SessionFuzzScene {
  platform::TestEngine engine;
  std::shared_ptr<hvx::sessions::HVXDSessionController> controller;
  std::shared_ptr<PXNetworkSupport> network;

  explicit SessionFuzzScene(const SessionFuzzFiles& files) {
    platform::SharedPreferenceStore::install(files.prefs);
    hvx::Instances::installForTesting<platform::DeviceFactsStore>(files.facts);
    network = std::make_shared<PXNetworkSupport>(files.facts);
    hvx::Instances::installForTesting<PXNetworkSupport>(network);
    hvx::Instances::installForTesting<QLSystemMonitor>(QLSystemMonitor::create());
    auto serviceOf = [](const char* topic) {
      hvx::ValueDictionary properties{{std::string(HVXServicePropertyIdentifier), hvx::Value(topic)},
                                      {std::string(HVXServicePropertyPushTopic), hvx::Value(topic)}};
      return hvx::core::HVXDService::initWithServiceDictionary(properties);
    };
    std::shared_ptr<::HVXDService> service = serviceOf(kSessionFuzzTopic);
    std::shared_ptr<::HVXDService> legacyService = serviceOf(kSessionFuzzLegacyTopic);
    auto accountOf = [](const char* id, std::shared_ptr<::HVXDService> on) {
      auto account = std::make_shared<hvx::testing::FakeAccount>();
      account->uniqueIDValue = id;
      account->serviceValue = std::move(on);
      account->urisValue = {kSessionFuzzRecipient};
      account->accountTypeValue = 1;
      account->enabled = true;
      return account;
    };
    auto accounts = std::make_shared<SessionFuzzAccounts>();
    accounts->account = accountOf(kSessionFuzzAccountID, service);
    accounts->legacy = accountOf(kSessionFuzzLegacyAccountID, legacyService);
    hvx::Instances::installForTesting<::HVXDAccountController>(accounts);
    hvx::Instances::installForTesting<::HVXDServiceController>(std::make_shared<SessionFuzzServices>(service, legacyService));
    hvx::Instances::installForTesting<::HVXPairingManager>(std::make_shared<hvx::test::FakePairingManager>());
    hvx::Instances::installForTesting<::HVXUTunController>(sessionFuzzTunnel());
    hvx::Instances::installForTesting<::HVXDaemon>(std::make_shared<hvx::testing::RecordingDaemon>());
    hvx::Instances::installForTesting<hvx::accounts::AccountSendSide>(std::make_shared<SessionFuzzSendSide>());
    hvx::Instances::installForTesting<HVXTrexaAllocator>(std::make_shared<SessionFuzzAllocator>());
    controller = hvx::sessions::HVXDSessionController::create();
    hvx::Instances::installForTesting<::HVXDSessionController>(controller);
  }
  ~SessionFuzzScene() {
    controller.reset();
    network.reset();
    hvx::Instances::resetForTesting();
    engine.runReady();
  }
  SessionFuzzScene(const SessionFuzzScene&) = delete;
  SessionFuzzScene& operator=(const SessionFuzzScene&) = delete;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  SessionFuzzScene scene(sessionFuzzFiles());
  const uint8_t which = data[0] % 7;
  const uint32_t state = 1 + (data[1] & 0x7F) % 7;
  const bool initiator = (data[1] & 0x80) != 0;
  const uint8_t form = data[2];
  hvx::PlistDictionaryResult decoded = hvx::decodeBinaryPlistDictionary(std::span<const uint8_t>(data + 3, size - 3));
  if (!decoded) return 0;
  hvx::ValueDictionary payload = *decoded.dictionary;
  if ((form & 0x04) == 0) payload.set(std::string(HVXDSessionMessageSessionID), hvx::Value(kSessionFuzzSessionID));

  const std::optional<hvx::Data> token = (form & 0x01) ? std::optional<hvx::Data>(kSessionFuzzPeerToken) : std::nullopt;
  const std::optional<std::string> fromID =
      (form & 0x02) ? std::string(HVXDefaultPairedDevice) : std::string(kSessionFuzzPeerURI);
  const std::string peer = *HVXCopyIDForTokenWithURI(kSessionFuzzPeerToken, kSessionFuzzPeerURI);
  const bool legacy = (form & 0x10) != 0;

  std::shared_ptr<hvx::sessions::HVXDSession> session;
  if (which != 0) {
    hvx::Value::Array destinations{hvx::Value(peer)};
    if (form & 0x08) destinations.emplace_back(std::string(HVXDefaultPairedDevice));
    hvx::ValueDictionary options{{std::string(HVXSessionAccountIDKey),
                                  hvx::Value(legacy ? kSessionFuzzLegacyAccountID : kSessionFuzzAccountID)},
                                 {std::string(HVXSessionDestinationsKey), hvx::Value(std::move(destinations))},
                                 {std::string(HVXSessionUniqueIDKey), hvx::Value(kSessionFuzzSessionID)},
                                 {std::string(HVXSessionTransportTypeKey), hvx::Value(int64_t{1})},
                                 {std::string(HVXSessionIsInitiatorKey), hvx::Value(initiator)}};
    session = initiator ? std::static_pointer_cast<hvx::sessions::HVXDSession>(
                              scene.controller->setupNewOutgoingSessionWithOptions(options))
                        : scene.controller->setupNewIncomingSessionWithOptions(options);
    if (!session) std::abort();
    if (state == hvx::sessions::HVXDSession::kStateEnded) {
      session->_endSessionWithReason(0);
    } else {
      session->setState(state);
    }
  }

  hvx::sessions::HVXDSessionController& controller = *scene.controller;
  switch (which) {
    case 0:
      controller.processIncomingInvitationWithPayloadTopicFromTokenFromIDToIDMessageContext(
          payload, legacy ? kSessionFuzzLegacyTopic : kSessionFuzzTopic, token, fromID, std::string(kSessionFuzzRecipient), nullptr);
      break;
    case 1: controller.processIncomingSessionAcceptMessageFromTokenFromID(payload, token, fromID); break;
    case 2: controller.processIncomingSessionDeclineMessageFromTokenFromID(payload, token, fromID); break;
    case 3: controller.processIncomingSessionCancelMessageFromTokenFromID(payload, token, fromID); break;
    case 4: controller.processIncomingSessionMessageFromTokenFromID(payload, token, fromID); break;
    case 5: controller.processIncomingSessionEndMessageFromTokenFromID(payload, token, fromID); break;
    default: controller.processIncomingSessionReinitiateMessageFromTokenFromID(payload, token, fromID); break;
  }
  // Past every queue time-out, timer and delayed CANCEL.
  scene.engine.advance(70);
  for (const std::string& key : controller.sessionKeys()) {
    std::shared_ptr<hvx::sessions::HVXDSession> stored = controller.realTimeSessionWithUniqueID(key);
    if (stored && (stored->state() < 1 || stored->state() > 7)) std::abort();
  }
  controller.updateCriticalReliabilityState();
  for (const std::string& key : controller.sessionKeys()) controller.cleanupSession(key);
  scene.engine.advance(1);
  if (!controller.sessionKeys().empty() || scene.network->enableCriticalReliability()) std::abort();
  return 0;
}
