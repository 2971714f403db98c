#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/client/HVXService.h"
#include "platform/error/HVXError.h"
#include "platform/value/Data.h"
#include "platform/value/Value.h"

// What the credentials service interface uses of its client-framework service, so that tests put
// a fake in its place. Main queue.
class HVXCredentialsServicePort {
 public:
  virtual ~HVXCredentialsServicePort() = default;

  // True when the service has at least one enabled account (messages are held until then).
  virtual bool hasAccounts() const = 0;
  // The service's devices in their order.
  virtual std::vector<HVXServiceDevice> devices() const = 0;
  // The device a sender ID names; none for an ID of no known device.
  virtual std::optional<HVXServiceDevice> deviceForFromID(const std::string& fromID) const = 0;
  // Hands `data` to the daemon for the one destination. True when accepted, with the identifier
  // the send's result will be reported under; false with an error when refused.
  virtual bool sendData(const hvx::Data& data, const std::string& destination, int64_t priority,
                        const hvx::ValueDictionary& options, std::string* identifier,
                        std::optional<HVXError>* error) = 0;

  // The port of a real service of the client framework.
  static std::shared_ptr<HVXCredentialsServicePort> forService(std::shared_ptr<HVXService> service);
};

// The port of a client-framework service that is attached once opened, so that the interface
// using the port can be the service's delegate from its first connection. Until then: no
// account, no device, every send refused.
class HVXCredentialsFrameworkPort final : public HVXCredentialsServicePort {
 public:
  explicit HVXCredentialsFrameworkPort(std::shared_ptr<HVXService> service = nullptr) : service_(std::move(service)) {}
  void attach(std::shared_ptr<HVXService> service) { service_ = std::move(service); }

  bool hasAccounts() const override;
  std::vector<HVXServiceDevice> devices() const override;
  std::optional<HVXServiceDevice> deviceForFromID(const std::string& fromID) const override;
  bool sendData(const hvx::Data& data, const std::string& destination, int64_t priority,
                const hvx::ValueDictionary& options, std::string* identifier,
                std::optional<HVXError>* error) override;

 private:
  std::shared_ptr<HVXService> service_;
};
