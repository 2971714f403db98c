#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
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
