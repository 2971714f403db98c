#include "HVXCredentialsAgent/HVXCredentialsServicePort.h"

#include <utility>

namespace {

class HVXCredentialsFrameworkPort final : public HVXCredentialsServicePort {
 public:
  explicit HVXCredentialsFrameworkPort(std::shared_ptr<HVXService> service) : service_(std::move(service)) {}

  bool hasAccounts() const override { return !service_->accounts().empty(); }
  std::vector<HVXServiceDevice> devices() const override { return service_->devices(); }
  std::optional<HVXServiceDevice> deviceForFromID(const std::string& fromID) const override {
    return service_->deviceForFromID(fromID);
  }
  bool sendData(const hvx::Data& data, const std::string& destination, int64_t priority,
                const hvx::ValueDictionary& options, std::string* identifier,
                std::optional<HVXError>* error) override {
    return service_->sendDataToDestinationsPriorityOptionsIdentifierError(data, {destination}, priority, options,
                                                                          identifier, error);
  }

 private:
  const std::shared_ptr<HVXService> service_;
};

}  // namespace

std::shared_ptr<HVXCredentialsServicePort> HVXCredentialsServicePort::forService(std::shared_ptr<HVXService> service) {
  if (!service) return nullptr;
  return std::make_shared<HVXCredentialsFrameworkPort>(std::move(service));
}
