#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

class HVXPushHandler;

namespace hvx {

// The process's push handlers by port name, kept as one single instance (hvx::Instances) so
// that resetting the instances between tests gives fresh handlers.
class PushHandlerPorts {
 public:
  // The process's table, made on first use. Any thread.
  static std::shared_ptr<PushHandlerPorts> shared();

  // The handler of the port, made on first use. Any thread.
  std::shared_ptr<HVXPushHandler> handlerForPort(const std::string& portName);

 private:
  std::mutex mutex_;
  std::map<std::string, std::shared_ptr<HVXPushHandler>> handlers_;
};

}  // namespace hvx
