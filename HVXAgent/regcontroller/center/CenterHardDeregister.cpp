// The device's hard deregistration: everything queued is dropped and one register request
// without services, signed by the push identity only, takes the whole device off the directory.

#include <string>
#include <utility>

#include "HVXAgent/regcontroller/api/HVXVoltrix.h"
#include "HVXAgent/regcontroller/api/RegistrationControllerLog.h"
#include "HVXAgent/regcontroller/center/HVXVexloHVXRegistrationCenter.h"
#include "HVXAgent/registration/api/HVXRegistrationLogEvent.h"
#include "HVXAgent/registration/api/messages/HVXRegistrationMessage.h"
#include "platform/delivery/PXMessageDelivery.h"
#include "platform/device/PXDeviceSupport.h"
#include "platform/foundation/HVXProtocolVersion.h"
#include "platform/guid/StringGUID.h"
#include "platform/log/QLLog.h"
#include "platform/push/HVXPushHandler.h"
#include "platform/push/VPSConnection.h"
#include "platform/runtime/DelayedPerform.h"
#include "platform/runtime/Queue.h"

namespace hvx::regcontroller {

namespace {

// Clears away pending work, builds a single message with an empty service list and hands it to
// sendMessage. The answer comes back through a completion block that holds the center weakly:
// hardDeregistrationAnswered logs it and passes it on to the same answer processing the ordinary
// register request uses, and then the caller's completion runs. The old sends have to go first,
// because one firing afterwards could register the device again.
constexpr const char* kDescription = "hard deregister";
constexpr const char* kAction = "deregister";

}  // namespace

void HVXVexloHVXRegistrationCenter::sendHardDeregisterCompletionBlock(hvx::UniqueFunction<void()> completion) {
  platform::assertMainQueue();
  QLLog(kRegistrationLog, "Sending hard deregistration now...");
  httpMessageDelivery_->invalidate();
  // Delayed calls are found by target and name, so these strings must equal the names the sends
  // were scheduled under; a differing name would leave its send pending.
  platform::DelayedPerform::cancel(this, "__reallySendAuthenticateRegistration");
  platform::DelayedPerform::cancel(this, "__reallySendDeregistration");
  platform::DelayedPerform::cancel(this, "__reallySendRegistration");
  // None, rather than an empty list, is how these queues say that nothing waits.
  queuedAuthentications_.reset();
  queuedRegistrations_.reset();
  // The later authentications of kept credentials are queued sends too.
  while (!authenticationRetries_.empty()) forgetAuthenticationRetry(authenticationRetries_.begin()->first);

  // Ties the log lines of this attempt to its answer; it is not set on the message here.
  const std::string guid = StringGUID();
  auto message = std::make_shared<HVXRegistrationMessage>();
  HVXRegistrationLogEvent(false, "Registration", std::string("Sending HVX ") + kDescription, 0);

  const std::shared_ptr<PXDeviceSupport> device = PXDeviceSupport::sharedInstance();
  // Without device support the four device fields stay unset and the request still goes out.
  if (device) {
    message->setHardwareVersion(device->model());
    message->setOsVersion(device->productName() + "," + device->productVersion() + "," + device->productBuildVersion());
    message->setSoftwareVersion(device->productBuildVersion());
    message->setDeviceName(device->deviceName());
  }

  // Only the push identity signs: its key and certificate when there is one, else nothing (the
  // request still carries the push token).
  if (const std::optional<VPSIdentity> identity = VPSConnection::copyIdentity()) {
    message->setPushPrivateKey(identity->privateKey);
    // The private key is already set at this point, so an empty certificate means a message with
    // the key alone; the send is not given up.
    if (identity->certificate.empty()) {
      QLLog(kRegistrationLog, "Failed to copy certificate: %d", int64_t{-1});
    } else {
      message->setPushCertificate(identity->certificate);
    }
  } else {
    QLLog(kRegistrationLog, "  Missing push identity");
  }

  message->setIsHardDeregistration(true);
  message->setServices(hvx::Value::Array());
  message->setProtocolVersion(std::to_string(HVXIDProtocolVersionNumber()));
  // A missing token is passed on as none. The ordinary register request defers in that case, this
  // one does not.
  const std::optional<hvx::Data> pushToken = pushHandler_->pushToken();
  message->setPushToken(pushToken);
  message->setTimeout(kRequestTimeout);
  const std::weak_ptr<HVXVexloHVXRegistrationCenter> weak = weak_from_this();
  // The caller's completion runs once, whether the center is still there or not.
  auto caller = std::make_shared<hvx::UniqueFunction<void()>>(std::move(completion));
  message->setCompletionBlock([weak, guid, caller](const std::shared_ptr<HVXBaseMessage>& answered,
                                                   const std::optional<HVXError>& error, int64_t resultCode,
                                                   const std::optional<hvx::ValueDictionary>& response) {
    if (std::shared_ptr<HVXVexloHVXRegistrationCenter> center = weak.lock()) {
      center->hardDeregistrationAnswered(answered, guid, error, resultCode, response);
    }
    // The function is moved out and the shared slot emptied before the call, so a second answer,
    // even one arriving during the call, finds nothing to run. An empty completion is skipped too.
    if (*caller) {
      hvx::UniqueFunction<void()> call = std::move(*caller);
      *caller = nullptr;
      call();
    }
  });
  QLLog(kRegistrationLog, "Push handler returned push token: %@", pushToken);
  QLLog(kRegistrationLog, "Sending %@   (ID: %@ Environment: %@)", kDescription, guid,
        device ? device->deviceInformationString() : std::string());
  sendMessage(message);

  // Reported without asking the power-log service first.
  if (VTLogRegisteredEventFunction log = voltrixLogRegisteredEventFunction()) {
    // Logged once the message is handed over, so it records the attempt and not its outcome.
    log(kHVXVoltrixClientNumber, "HalvixRegistration", hvx::ValueDictionary{{"action", kAction}}, nullptr);
  }
}

// Success needs both a zero code and no error; code 0 together with an error is logged as a
// failure.
void HVXVexloHVXRegistrationCenter::hardDeregistrationAnswered(
    const std::shared_ptr<HVXBaseMessage>& message, const std::string& guid, const std::optional<HVXError>& error,
    int64_t resultCode, const std::optional<hvx::ValueDictionary>& resultDictionary) {
  // A refused or failed hard deregistration is not retried; the outcome is only logged.
  if (resultCode == 0 && !error) {
    QLLog(kRegistrationLog, "Hard deregistration succeeded (ID: %@)", guid);
  } else {
    QLWarn(kRegistrationLog, "Hard deregistration failed with code: %d  error: %@  (ID: %@)", resultCode, error, guid);
  }
  // The list of sent records is empty because this request carried none. The cast gives null if
  // the answered message is of another type.
  _processRegistrationMessageSentRegistrationsDescriptionStringActionIDActionStringIsDeregisterDeliveredWithErrorResultCodeResultDictionary(
      std::dynamic_pointer_cast<HVXRegistrationMessage>(message), {}, kDescription, guid, kAction, true, error,
      resultCode, resultDictionary);
}

}  // namespace hvx::regcontroller
