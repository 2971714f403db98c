#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/client/HVXService.h"

// The accounts of one service, as its HVXService keeps them.
class HVXAccountController {
 public:
  // Null without a service.
  static std::unique_ptr<HVXAccountController> initWithService(std::shared_ptr<HVXService> service);

  std::vector<hvx::client::HVXServiceAccount> enabledAccounts() const { return service_->accounts(); }
  // Any account of the service the daemon told of, enabled or not; none when unknown.
  std::optional<hvx::client::HVXServiceAccount> accountWithUniqueID(const std::string& uniqueID) const;

 private:
  explicit HVXAccountController(std::shared_ptr<HVXService> service) : service_(std::move(service)) {}
  std::shared_ptr<HVXService> service_;
};
