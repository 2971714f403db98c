#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "HVXAgent/core/api/HVXDevicePropertiesStateNotifier.h"
#include "platform/notify/SystemNotify.h"

namespace hvx::core {

// The device-state publisher (::HVXDevicePropertiesStateNotifier says what it posts). Each name
// keeps its token for the life of the notifier; it takes no locks.
class HVXDevicePropertiesStateNotifier final : public ::HVXDevicePropertiesStateNotifier {
 public:
  static constexpr uint64_t kInitialNotifyArraySize = 2;
  static constexpr uint64_t kNotifyArrayGrowth = 2;

  // The factory halvixd installs for ::HVXDevicePropertiesStateNotifier: a notifier over the
  // process's system notify names. Never null. Main queue.
  static std::shared_ptr<::HVXDevicePropertiesStateNotifier> create();

  explicit HVXDevicePropertiesStateNotifier(std::shared_ptr<platform::SystemNotify> notify);

  void setStateForPropertyDeviceUniqueID(uint64_t state, uint64_t property, const std::string& deviceUniqueID) override;
  void updateStateForDeviceWithUniqueID(const std::string& deviceUniqueID) override;

  // The table of names: entries in use and capacity.
  int32_t numberOfTokens() const { return _numberOfTokens; }
  uint64_t notifyArraySize() const { return _notifyArraySize; }

 private:
  // The table entry of `name` (ignoring case), added with a new token when there is none.
  size_t entryForName(const std::string& name);

  std::shared_ptr<platform::SystemNotify> notify_;
  uint64_t _notifyArraySize = kInitialNotifyArraySize;
  int32_t _numberOfTokens = 0;
  std::vector<std::string> _notifyNames;
  std::vector<platform::SystemNotify::Token> _notifyTokens;
};

}  // namespace hvx::core
