#include "HVXRemoteURLConnectionAgent/HVXRemoteURLConnectionDaemonHVXInterface.h"

#include "platform/log/LogHandle.h"
#include "platform/log/QLLog.h"

class HVXRemoteURLConnectionDaemonHVXInterface::Commands : public HVXServiceDelegate {
 public:
  void serviceAccountIncomingDataFromIDContext(HVXService&, const hvx::client::HVXServiceAccount&,
                                               const hvx::Data& data, const std::string&,
                                               const hvx::ValueDictionary&) override {
    QLLog(OSLogHandleForHVXCategory("RemoteLoading"), "Dropping a command of %zu bytes: remote loads are not yet available",
          data.size());
  }
};

std::shared_ptr<HVXRemoteURLConnectionDaemonHVXInterface> HVXRemoteURLConnectionDaemonHVXInterface::sharedInstance() {
  static const std::shared_ptr<HVXRemoteURLConnectionDaemonHVXInterface> instance(
      new HVXRemoteURLConnectionDaemonHVXInterface());
  return instance;
}

HVXRemoteURLConnectionDaemonHVXInterface::HVXRemoteURLConnectionDaemonHVXInterface()
    : service_(HVXService::initWithService(kServiceName)), commands_(std::make_shared<Commands>()) {
  service_->addDelegateQueue(commands_, platform::Queue::main());
}
