// The register and deregister request (id-register): the whole current registration state of
// the device, one entry per service with every active record that can register.

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <utility>

#include "HVXAgent/accounts/api/HVXCurrentDevice.h"
#include "HVXAgent/regcontroller/api/HVXVexloRegistrationController.h"
#include "HVXAgent/regcontroller/api/HVXVoltrix.h"
#include "HVXAgent/regcontroller/api/RegistrationControllerLog.h"
#include "HVXAgent/regcontroller/center/CoalescingDelays.h"
#include "HVXAgent/regcontroller/center/HVXVexloHVXRegistrationCenter.h"
#include "HVXAgent/regcontroller/center/RegisterRequestElements.h"
#include "HVXAgent/registration/api/HVXDRegistrationStatus.h"
#include "HVXAgent/registration/api/HVXRegistrationLogEvent.h"
#include "HVXAgent/registration/api/HVXRegistrationUtilities.h"
#include "HVXAgent/registration/api/HVXVexloRegistration.h"
#include "HVXAgent/registration/api/HVXVexloRegistrationKeyManager.h"
#include "HVXAgent/registration/api/messages/HVXRegistrationMessage.h"
#include "platform/device/PXDeviceSupport.h"
#include "platform/device/QLMobileNetworkManager.h"
#include "platform/foundation/HVXProtocolVersion.h"
#include "platform/foundation/HVXServiceDefaultsKeys.h"
#include "platform/guid/StringGUID.h"
#include "platform/log/QLLog.h"
#include "platform/log/TruncatedLoggingString.h"
#include "platform/messages/MessageRedaction.h"
#include "platform/push/HVXPushHandler.h"
#include "platform/runtime/Clock.h"
#include "platform/runtime/DelayedPerform.h"
#include "platform/strings/AsciiCase.h"
#include "platform/strings/VZIDs.h"

namespace hvx::regcontroller {

namespace {

// Decides whether a register or deregister request may go out now, builds it from the controller's
// records and sends it. The preconditions either give up or put the work off through the dequeue;
// past them the batch is added to currentRegistrations_, which holds back any further request
// until the answer arrives. Each record of the batch is then skipped, failed locally or written
// into the message, grouped by service. The completion block takes the batch off the center's
// lists and hands the records that were really sent to the common answer processing.
constexpr const char* kDequeueRetry = "_dequeuePendingRequestsIfNecessary";
// Stands in for a server's response code when a record is failed here, before any request has gone
// out.
constexpr int64_t kResponseCodeLocalFailure = 1;
// Given to a record whose service already holds another user of the same kind; the next constant
// goes to a record without any handle to register.
constexpr int64_t kErrorRegistrationCancelled = 0;
constexpr int64_t kErrorNoAliases = 32;

using Registration = HVXVexloHVXRegistrationCenter::Registration;
using RegistrationList = HVXVexloHVXRegistrationCenter::RegistrationList;

// Matches with isEqual, so an equal record held as a different object is found too, and removes
// only the first match. This differs from std::erase on the same lists, which compares pointers
// and removes each occurrence.
void removeEqualFrom(RegistrationList& list, const Registration& registration) {
  const auto found = std::find_if(list.begin(), list.end(),
                                  [&registration](const Registration& entry) { return entry->isEqual(registration); });
  if (found != list.end()) list.erase(found);
}

// The record's handles as URIs: an account's e-mails to register without the sentinel, a
// phone record's number; none for any other type.
hvx::Value::Array handleEntries(const HVXVexloRegistration& registration) {
  std::vector<std::string> ids;
  const std::string service = registration.serviceType().value_or("");
  if (registration.registrationType() == kHVXRegistrationTypeAccount) {
    for (const std::string& id : registration.emailsToRegister().value_or(HVXVexloRegistration::StringList())) {
      if (hvx::asciiEqualIgnoringCase(id, kHVXServiceDefaultsSentinelAlias)) {
        QLLog(kRegistrationLog, "Skipping sentinel: %@  for service: %@", QLTruncatedLoggingStringForString(id), service);
        continue;
      }
      QLLog(kRegistrationLog, "Adding URI: %@  for service: %@", QLTruncatedLoggingStringForString(id), service);
      ids.push_back(id);
    }
  } else if (registration.registrationType() == kHVXRegistrationTypePhoneNumber) {
    if (registration.phoneNumber() && !registration.phoneNumber()->empty()) ids.push_back(*registration.phoneNumber());
  }
  hvx::Value::Array entries;
  for (const std::string& uri : hvx::_URIsFromIDs(ids)) entries.emplace_back(hvx::ValueDictionary{{"uri", uri}});
  return entries;
}

std::string idsText(const std::set<std::string>& ids) {
  std::string text = "{";
  // A size above 1 means something already follows the brace, so a separator is due: a and b give
  // "{a, b}", an empty set gives "{}".
  for (const std::string& id : ids) text += (text.size() > 1 ? ", " : "") + id;
  return text + "}";
}

}  // namespace

void HVXVexloHVXRegistrationCenter::_sendRegistrationAsDeregister(bool asDeregister) {
  const std::string descriptionString = asDeregister ? "deregistration" : "registration";
  const std::string actionString = asDeregister ? "deregister" : "register";

  // ---- preconditions ----
  if (asDeregister && !pendingDeregistration_) {
    QLLog(kRegistrationLog, "This is a deregister, and we have no pending deregistration, bailing");
    return;
  }
  const std::optional<hvx::Data> pushToken = pushHandler_->pushToken();
  if (!pushToken || pushToken->empty()) {
    QLLog(kRegistrationLog, "Push handler returned push token: %@, deferring (%@)", pushToken, currentRegistrations_);
    _dequeuePendingRequestsIfNecessary();
    return;
  }
  if (!currentRegistrations_.empty()) {
    QLLog(kRegistrationLog, "*** We have current (de)registrations, deferring (%@)", currentRegistrations_);
    _dequeuePendingRequestsIfNecessary();
    return;
  }
  if (_checkOverRegistrations()) {
    QLWarn(kRegistrationLog, " *** Too many registrations this last while, we need to come back to try later  (%d of %d)",
           registrations_, kMaxRegistrationsPerWindow);
    platform::DelayedPerform::reschedule(shared_from_this(), kDequeueRetry, kThrottleRetryDelay,
                                         [](HVXVexloHVXRegistrationCenter& c) { c._dequeuePendingRequestsIfNecessary(); });
    return;
  }
  if (_hasOngoingAuthentications()) {
    QLLog(kRegistrationLog, "*** We have an ongoing authentication, deferring register");
    platform::DelayedPerform::reschedule(shared_from_this(), kDequeueRetry, coalescingDelay(kDequeueDelay),
                                         [](HVXVexloHVXRegistrationCenter& c) { c._dequeuePendingRequestsIfNecessary(); });
    return;
  }

  // ---- the batch and the device ----
  const std::string guid = StringGUID();
  HVXRegistrationLogEvent(false, "Registration", "Sending HVX " + descriptionString, 0);
  const std::shared_ptr<::HVXVexloRegistrationController> controller = ::HVXVexloRegistrationController::sharedInstance();
  const RegistrationList batch = controller ? controller->activeRegistrationsToRegister() : RegistrationList();
  const RegistrationList active = controller ? controller->activeRegistrations().value_or(RegistrationList()) : RegistrationList();
  currentRegistrations_.insert(currentRegistrations_.end(), batch.begin(), batch.end());

  const std::shared_ptr<PXDeviceSupport> device = PXDeviceSupport::sharedInstance();
  const std::shared_ptr<::HVXCurrentDevice> currentDevice = ::HVXCurrentDevice::sharedInstance();
  const std::optional<std::string> deviceIdentifier = currentDevice ? currentDevice->deviceIdentifier() : std::nullopt;
  const std::string deviceName = device ? device->deviceName() : std::string();
  hvx::ValueDictionary privateDeviceData;
  if (device) privateDeviceData = RegisterPrivateDeviceData(*device, deviceIdentifier, platform::Clock::now());
  pendingDeregistration_ = false;
  QLLog(kRegistrationLog, "Will attempt to %@ using registrations: %@  active registrations: %@  (%@)  device data: %@",
        actionString, batch, active, guid, hvx::Value(privateDeviceData));

  // ---- records that can no longer register leave the lists ----
  for (const Registration& registration : active) {
    if (registration->canSendRegistration()) continue;
    QLLog(kRegistrationLog, "   *** Removing registration (from active) from queued/current, it is not possible to register: %@",
          registration);
    removeEqualFrom(currentRegistrations_, registration);
    if (queuedRegistrations_) removeEqualFrom(*queuedRegistrations_, registration);
  }
  if (queuedRegistrations_) {
    const RegistrationList queued = *queuedRegistrations_;
    for (const Registration& registration : queued) {
      if (registration->canSendRegistration()) continue;
      QLLog(kRegistrationLog, "   *** Removing registration (from queued) from queued/current, it is not possible to register: %@",
            registration);
      removeEqualFrom(currentRegistrations_, registration);
      removeEqualFrom(*queuedRegistrations_, registration);
    }
  }

  // ---- one user entry per record, one service entry per service ----
  auto message = std::make_shared<HVXRegistrationMessage>();
  const std::shared_ptr<::HVXVexloRegistrationKeyManager> keys = ::HVXVexloRegistrationKeyManager::sharedInstance();
  ClientDataInputs clientInputs;
  clientInputs.publicData = keys ? keys->publicCryptoneDataToRegister() : std::nullopt;
  clientInputs.isC2KEquipment = device && device->isC2KEquipment();
  clientInputs.deviceType = device ? device->deviceType() : 0;
  const bool requiresSIM = [] {
    const std::shared_ptr<QLMobileNetworkManager> network = QLMobileNetworkManager::sharedInstance();
    return network && network->requiresSIMInserted();
  }();
  std::map<std::string, hvx::ValueDictionary> services;
  std::map<std::string, hvx::Value::Array> usersByService;
  std::vector<std::string> serviceOrder;
  RegistrationList sent;
  bool anyQualified = false;
  auto dropFromLists = [this](const Registration& registration) {
    if (queuedRegistrations_) removeEqualFrom(*queuedRegistrations_, registration);
    removeEqualFrom(currentRegistrations_, registration);
  };

  for (const Registration& registration : batch) {
    const std::optional<hvx::Data> certificate = registration->authenticationCert();
    const std::optional<std::string>& userID = registration->hvxUserID();
    if (!certificate || certificate->empty() || !userID || userID->empty()) {
      QLLog(kRegistrationLog, "   => Skipping, we have no auth user ID or cert: %@", registration);
      dropFromLists(registration);
      continue;
    }
    if (registration->registrationType() == kHVXRegistrationTypePhoneNumber && device && !device->SIMInserted() &&
        requiresSIM) {
      QLLog(kRegistrationLog, "   => Skipping, we have no sim present, and we require it: %@", registration);
      dropFromLists(registration);
      continue;
    }
    anyQualified = true;
    const std::string serviceType = registration->serviceType().value_or("");
    const std::string serviceID = HVXRegistrationServiceIdentifierForServiceType(serviceType);

    const std::optional<hvx::ValueDictionary> clientData = RegisterClientData(serviceType, clientInputs);
    if (!clientInputs.publicData) {
      QLWarn(kRegistrationLog, "No public key pulled from publicCryptoneData!");
    } else {
      QLLog(kRegistrationLog, "Adding public key to client info: %@", hvx::Value(hvx::Data(*clientInputs.publicData)));
    }

    auto [entry, created] = services.try_emplace(serviceID);
    if (created) {
      serviceOrder.push_back(serviceID);
      entry->second.set("capabilities",
                        hvx::Value(hvx::Value::Array{hvx::Value(DeviceCapabilitiesFromParameters(
                            HVXRegistrationCapabilityTypeForServiceType(serviceType),
                            RegisterProtocolVersionForServiceType(serviceType), PXHVXFlagsNumber()))}));
      entry->second.set("service", hvx::Value(serviceID));
      registration->setKeyPairSignature(keys ? keys->keyPairSignature() : std::nullopt);
      entry->second.set("sub-services", hvx::Value(RegisterSubServices(registration->adHocServiceNames())));
    }
    registration->setDeviceName(deviceName);
    QLLog(kRegistrationLog, "   client info: %@", clientData ? hvx::Value(*clientData) : hvx::Value());

    hvx::Value::Array& users = usersByService[serviceID];
    const hvx::Value::Array uris = handleEntries(*registration);
    hvx::ValueDictionary user{{"user-id", *userID}, {"uris", hvx::Value(uris)}};
    if (clientData) user.set("client-data", hvx::Value(*clientData));

    std::set<std::string> phoneUsers;
    std::set<std::string> emailUsers;
    const hvx::Value* matching = nullptr;
    for (const hvx::Value& existing : users) {
      const std::optional<std::string> existingID = existing.get<std::string>("user-id");
      if (!existingID || existingID->empty()) continue;
      const int64_t type = hvx::_VZIDType(*existingID);
      if (type == 0) phoneUsers.insert(*existingID);
      if (type == 1) emailUsers.insert(*existingID);
      if (!matching && hvx::asciiEqualIgnoringCase(*existingID, *userID)) matching = &existing;
    }
    bool duplicate = false;
    if (!matching) {
      QLLog(kRegistrationLog, "     already existing phone: %@         already existing vexloID: %@", idsText(phoneUsers),
            idsText(emailUsers));
      if (registration->registrationType() == kHVXRegistrationTypeAccount && !emailUsers.empty()) {
        QLWarn(kRegistrationLog,
               "********* Not adding user dictionary, we already had another vexlo ID based registration: %@  (registrations: %@)",
               hvx::Value(user), idsText(emailUsers));
        duplicate = true;
      } else if (registration->registrationType() == kHVXRegistrationTypePhoneNumber && !phoneUsers.empty()) {
        QLWarn(kRegistrationLog,
               "********* Not adding user dictionary, we already had another phone based registration: %@  (registrations: %@)",
               hvx::Value(user), idsText(phoneUsers));
        duplicate = true;
      }
    }

    if (duplicate) {
      QLLog(kRegistrationLog, "   Failing registration for user dictionary: %@,  service: %@", hvx::Value(user), serviceID);
      dropFromLists(registration);
      _notifyRegistrationFailureResponseCodeRegistrationErrorErrorInfo(registration, kResponseCodeLocalFailure,
                                                                       kErrorRegistrationCancelled, std::nullopt,
                                                                       hvx::Value());
      continue;
    }
    if (uris.empty() && !registration->hasSentinel() && !registration->shouldRegisterUsingKSHandle()) {
      QLLog(kRegistrationLog, "   Skipping user dictionary: %@, no URIs   for service: %@",
            hvx::messages::RedactedValue(hvx::Value(user)), serviceID);
      dropFromLists(registration);
      _notifyRegistrationFailureResponseCodeRegistrationErrorErrorInfo(registration, kResponseCodeLocalFailure,
                                                                       kErrorNoAliases, std::nullopt, hvx::Value());
      continue;
    }
    if (matching) {
      QLLog(kRegistrationLog, "   ** Not adding user dictionary, already had one: %@  (%@)",
            hvx::messages::RedactedValue(*matching), hvx::messages::RedactedValue(hvx::Value(user)));
    } else {
      QLLog(kRegistrationLog, "   Adding user dictionary: %@  for service: %@", hvx::messages::RedactedValue(hvx::Value(user)),
            serviceID);
      users.emplace_back(std::move(user));
    }
    QLLog(kRegistrationLog, "   => Adding auth user ID: %@    cert: %@", *userID, *certificate);
    message->addAuthUserIDCertificatePrivateKeyPublicKey(*userID, *certificate,
                                                         keys ? keys->identityPrivateKey() : hvx::crypto::KeyRef(),
                                                         keys ? keys->identityPublicKey() : hvx::crypto::KeyRef());
    sent.push_back(registration);
  }

  // ---- the push identity ----
  if (!setPushIdentityOnMessage(*message)) QLLog(kRegistrationLog, "  Missing push identity");

  // ---- assemble ----
  hvx::Value::Array serviceEntries;
  for (const std::string& serviceID : serviceOrder) {
    hvx::ValueDictionary& entry = services[serviceID];
    entry.set("users", hvx::Value(std::move(usersByService[serviceID])));
    serviceEntries.emplace_back(std::move(entry));
  }
  QLLog(kRegistrationLog, "   Services: %@ for register: %@", hvx::messages::RedactedValue(hvx::Value(serviceEntries)),
        guid);
  message->setServices(std::move(serviceEntries));
  message->setDeviceName(deviceName);
  message->setProtocolVersion(std::to_string(HVXIDProtocolVersionNumber()));
  message->setPushToken(pushToken);
  QLLog(kRegistrationLog, "Push handler returned push token: %@", pushToken);
  if (device) {
    message->setHardwareVersion(device->model());
    message->setOsVersion(device->productName() + "," + device->productVersion() + "," + device->productBuildVersion());
    message->setSoftwareVersion(device->productBuildVersion());
  }
  message->setPrivateDeviceData(privateDeviceData);
  message->setTimeout(kRequestTimeout);
  const std::weak_ptr<HVXVexloHVXRegistrationCenter> weak = weak_from_this();
  message->setCompletionBlock([weak, batch, sent, descriptionString, actionString, guid, asDeregister](
                                  const std::shared_ptr<HVXBaseMessage>& answered, const std::optional<HVXError>& error,
                                  int64_t resultCode, const std::optional<hvx::ValueDictionary>& response) {
    std::shared_ptr<HVXVexloHVXRegistrationCenter> center = weak.lock();
    if (!center) return;
    QLLog(kRegistrationLog, "****** Received registration response: %@",
          hvx::messages::RedactedValue(response ? hvx::Value(*response) : hvx::Value()));
    for (const Registration& registration : batch) {
      std::erase(center->currentRegistrations_, registration);
      if (center->queuedRegistrations_) std::erase(*center->queuedRegistrations_, registration);
    }
    center->_processRegistrationMessageSentRegistrationsDescriptionStringActionIDActionStringIsDeregisterDeliveredWithErrorResultCodeResultDictionary(std::dynamic_pointer_cast<HVXRegistrationMessage>(answered), sent,
                                        descriptionString, guid, actionString, asDeregister, error, resultCode,
                                        response);
  });

  // ---- send or not ----
  if (asDeregister || anyQualified) {
    QLLog(kRegistrationLog, "Sending %@   (ID: %@ Environment: %@)", descriptionString, guid,
          device ? device->deviceInformationString() : std::string());
    sendMessage(message);
    HVXVoltrixLogRegisteredEvent("HalvixRegistration", hvx::ValueDictionary{{"action", actionString}});
  } else {
    QLLog(kRegistrationLog, "Not sending %@ we didn't have any authenticated registrations", descriptionString);
    dumpState();
  }
}

}  // namespace hvx::regcontroller
