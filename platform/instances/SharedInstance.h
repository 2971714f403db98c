#pragma once

#include <memory>

#include "platform/instances/Instances.h"

namespace hvx {

// Gives an api class its static sharedInstance() through the instance table:
//   class HVXDaemon : public hvx::SharedInstance<HVXDaemon> { ... };
//   std::shared_ptr<HVXDaemon> daemon = HVXDaemon::sharedInstance();
template <typename T>
class SharedInstance {
 public:
  // The instance, created on first use; null after a refusal or without a factory. Any thread.
  static std::shared_ptr<T> sharedInstance() { return Instances::sharedInstance<T>(); }

 protected:
  SharedInstance() = default;
  ~SharedInstance() = default;
};

}  // namespace hvx
