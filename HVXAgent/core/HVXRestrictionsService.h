#pragma once

#include <string>

namespace hvx::core {

// One restricted service: its identifier and whether it is restricted now. Records are made on
// first lookup and never removed. Main queue.
class HVXRestrictionsService {
 public:
  explicit HVXRestrictionsService(std::string name) : name_(std::move(name)) {}

  const std::string& name() const { return name_; }
  bool disableService() const { return disableService_; }
  void setDisableService(bool disable) { disableService_ = disable; }

 private:
  std::string name_;
  bool disableService_ = false;
};

}  // namespace hvx::core
