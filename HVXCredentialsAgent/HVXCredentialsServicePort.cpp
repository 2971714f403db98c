/*
 * Backs the credentials service interface with a client-framework service that may not be attached
 * yet. Each member function tests `service_` first: while it is null the queries give false, an
 * empty list or no device, and a send fails with a not-connected error. Once a service is
 * attached, the same calls pass straight through to it.
 */
#include "HVXCredentialsAgent/HVXCredentialsServicePort.h"

#include <utility>

#include "platform/client/HVXServiceConstants.h"

bool HVXCredentialsFrameworkPort::hasAccounts() const { return service_ && !service_->accounts().empty(); }

std::vector<HVXServiceDevice> HVXCredentialsFrameworkPort::devices() const {
  return service_ ? service_->devices() : std::vector<HVXServiceDevice>();
}

std::optional<HVXServiceDevice> HVXCredentialsFrameworkPort::deviceForFromID(const std::string& fromID) const {
  return service_ ? service_->deviceForFromID(fromID) : std::nullopt;
}

bool HVXCredentialsFrameworkPort::sendData(const hvx::Data& data, const std::string& destination, int64_t priority,
                                           const hvx::ValueDictionary& options, std::string* identifier,
                                           std::optional<HVXError>* error) {
  if (!service_) {
    // The error is optional for the caller; the false result alone already reports the refusal.
    if (error) {
      *error = HVXError(std::string(HVXClientErrorDomain), HVXClientErrorNotConnected,
                        hvx::ValueDictionary{{"Reason", hvx::Value("the service is not open yet")}});
    }
    return false;
  }
  return service_->sendDataToDestinationsPriorityOptionsIdentifierError(data, {destination}, priority, options,
                                                                        identifier, error);
}

std::shared_ptr<HVXCredentialsServicePort> HVXCredentialsServicePort::forService(std::shared_ptr<HVXService> service) {
  // A null service gives a null port, not an unattached one.
  if (!service) return nullptr;
  return std::make_shared<HVXCredentialsFrameworkPort>(std::move(service));
}
