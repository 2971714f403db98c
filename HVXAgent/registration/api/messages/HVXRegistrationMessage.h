#pragma once

#include <memory>
#include <optional>
#include <string>

#include "platform/messages/PXHVXMessage.h"

// Registers the device's identities with the directory server ("id-register"): the services
// with their users, the device's hardware, system and software versions, its language and
// name. Signed for each user the sender adds; the answer gives the registered services and the
// next heartbeat interval. Needs a push certificate and a push token; the device's hard
// deregistration (no services) needs only the push token. Main queue.
class HVXRegistrationMessage : public PXHVXMessage {
 public:
  HVXRegistrationMessage() = default;
  HVXRegistrationMessage(const HVXRegistrationMessage&) = default;

  std::shared_ptr<HVXBaseMessage> copy() const override;
  std::string_view className() const override { return "HVXRegistrationMessage"; }

  const std::optional<hvx::Value::Array>& services() const { return services_; }
  void setServices(std::optional<hvx::Value::Array> services) { services_ = std::move(services); }
  const std::optional<std::string>& hardwareVersion() const { return hardwareVersion_; }
  void setHardwareVersion(std::optional<std::string> version) { hardwareVersion_ = std::move(version); }
  const std::optional<std::string>& osVersion() const { return osVersion_; }
  void setOsVersion(std::optional<std::string> version) { osVersion_ = std::move(version); }
  const std::optional<std::string>& softwareVersion() const { return softwareVersion_; }
  void setSoftwareVersion(std::optional<std::string> version) { softwareVersion_ = std::move(version); }
  const std::optional<std::string>& deviceName() const { return deviceName_; }
  void setDeviceName(std::optional<std::string> name) { deviceName_ = std::move(name); }
  const std::optional<std::string>& protocolVersion() const { return protocolVersion_; }
  void setProtocolVersion(std::optional<std::string> version) { protocolVersion_ = std::move(version); }
  const std::optional<hvx::ValueDictionary>& privateDeviceData() const { return privateDeviceData_; }
  void setPrivateDeviceData(std::optional<hvx::ValueDictionary> data) { privateDeviceData_ = std::move(data); }
  // The device's hard deregistration: it goes out even without a push certificate (the device
  // may have lost its push identity and still wants off the directory), carrying the token.
  bool isHardDeregistration() const { return hardDeregistration_; }
  void setIsHardDeregistration(bool hard) { hardDeregistration_ = hard; }

  const std::optional<hvx::Value::Array>& responseServices() const { return responseServices_; }
  const std::optional<int64_t>& responseHBI() const { return responseHBI_; }

  std::optional<std::string> bagKey() const override { return "id-register"; }
  std::vector<std::string> requiredKeys() const override {
    return {"services", "hardware-version", "os-version", "software-version"};
  }
  // False with ("push cert") without a push certificate (unless this is the hard
  // deregistration), then ("push token") without a push token; otherwise true (the body keys
  // are not checked).
  bool hasRequiredKeys(std::vector<std::string>* missing) const override;
  // Carries the preferred language of the moment it is built.
  std::optional<hvx::ValueDictionary> messageBody() const override;
  std::optional<HVXHTTPHeaders> additionalMessageHeaders() const override;
  std::optional<hvx::ValueDictionary> nonStandardMessageHeadersForOutgoingPush() const override { return std::nullopt; }
  void handleResponseDictionary(const hvx::ValueDictionary& response) override;

 private:
  std::optional<hvx::Value::Array> services_;
  std::optional<std::string> hardwareVersion_;
  std::optional<std::string> osVersion_;
  std::optional<std::string> softwareVersion_;
  std::optional<std::string> deviceName_;
  std::optional<std::string> protocolVersion_;
  std::optional<hvx::ValueDictionary> privateDeviceData_;
  bool hardDeregistration_ = false;
  std::optional<hvx::Value::Array> responseServices_;
  std::optional<int64_t> responseHBI_;
};
