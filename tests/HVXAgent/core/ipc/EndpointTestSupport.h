#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "HVXAgent/core/api/HVXDaemonMIGInterfaceDelegate.h"
#include "HVXAgent/core/ipc/DaemonListenerProxy.h"
#include "HVXAgent/core/ipc/DaemonProtocolHandlers.h"
#include "HVXAgent/core/ipc/DaemonRequestProxy.h"
#include "HVXAgent/core/ipc/DaemonRequestTarget.h"
#include "platform/ipc/QLLocalObject.h"
#include "platform/ipc/QLMessageContext.h"
#include "platform/runtime/Queue.h"

namespace hvxtest {

// One handler call as the endpoint's tests see it: which handler, on which queue, for which
// client and with which priority; for a hand-over also what it carried.
struct PerformedRequest {
  std::string handler;
  std::string queue;
  int64_t priority = 0;
  pid_t clientPid = 0;
  bool contextNamesProxy = false;
  hvx::UniqueFd object;
  std::optional<hvx::ValueDictionary> objectContext;
};

template <class... A>
void ignoreArguments(const A&...) {}

// Daemon handlers that record each call with the queue it ran on. On the production engine the
// priority queues record from their own threads: read `performed` there only through
// countOf and snapshot.
class RecordingDaemonHandlers final : public hvx::DaemonProtocolHandlers<QLMessageContext> {
 public:
  std::vector<PerformedRequest> performed;

  size_t countOf(const std::string& handler) const {
    std::lock_guard<std::mutex> lock(mutex_);
    size_t count = 0;
    for (const auto& request : performed) count += request.handler == handler;
    return count;
  }

  // Handler, queue and priority of each call so far, in the order performed.
  std::vector<std::tuple<std::string, std::string, int64_t>> snapshot() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::tuple<std::string, std::string, int64_t>> calls;
    for (const auto& request : performed) calls.emplace_back(request.handler, request.queue, request.priority);
    return calls;
  }

#define HVX_RECORD_Handled(method, ...)                                                                            \
  void HVX_PP_HANDLER(method, __VA_ARGS__)(HVX_PP_PARAMS(__VA_ARGS__) __VA_OPT__(, ) const QLMessageContext& context) \
      override {                                                                                                    \
    ignoreArguments(HVX_PP_NAMES(__VA_ARGS__));                                                                     \
    record(HVX_PP_STRINGIZE(HVX_PP_HANDLER(method, __VA_ARGS__)), context);                                         \
  }
#define HVX_RECORD_FromHandOver(method, ...)                                                                       \
  void HVX_PP_HANDLER(method, __VA_ARGS__)(HVX_PP_PARAMS(__VA_ARGS__), const QLMessageContext& context) override { \
    record(HVX_PP_STRINGIZE(HVX_PP_HANDLER(method, __VA_ARGS__)), context);                                         \
    performed.back().object = std::move(a1);                                                                        \
    performed.back().objectContext = a2;                                                                            \
  }
#define HVX_RECORD_WithoutHandler(method, ...)
#define HVX_REQUEST(family, selector, method, disposition, ...) HVX_PP_CAT(HVX_RECORD_, disposition)(method, __VA_ARGS__)
#include "HVXAgent/core/ipc/HVXDaemonProtocolOperations.inc"
#undef HVX_REQUEST
#undef HVX_RECORD_Handled
#undef HVX_RECORD_FromHandOver
#undef HVX_RECORD_WithoutHandler

 private:
  void record(const char* handler, const QLMessageContext& context) {
    std::lock_guard<std::mutex> lock(mutex_);
    PerformedRequest request;
    request.handler = handler;
    platform::Queue current = platform::Queue::current();
    request.queue = current ? current.name() : "(none)";
    request.priority = context.priority();
    std::shared_ptr<QLLocalObject> proxy = context.localObject();
    request.clientPid = proxy ? proxy->pid() : 0;
    request.contextNamesProxy = proxy != nullptr;
    performed.push_back(std::move(request));
  }

  mutable std::mutex mutex_;
};

// The admission stand-in: admits or refuses each set-up request, binding a request proxy over
// the recording handlers to an admitted connection, and records what it was asked.
class FakeAdmission final : public HVXDaemonMIGInterfaceDelegate {
 public:
  struct Asked {
    pid_t pid = 0;
    std::optional<std::string> portName;
    std::optional<hvx::ValueDictionary> setupInfo;
  };

  bool admit = true;
  std::optional<hvx::Value> response;
  std::vector<Asked> asked;
  std::vector<std::shared_ptr<QLLocalObject>> proxies;
  std::vector<std::shared_ptr<QLRemoteObject>> eventProxies;
  std::shared_ptr<RecordingDaemonHandlers> handlers = std::make_shared<RecordingDaemonHandlers>();
  std::shared_ptr<hvx::DaemonRequestTarget> target = std::make_shared<hvx::DaemonRequestTarget>(handlers);

  bool daemonInterfaceShouldGrantAccessForPIDAuditTokenPortNameListenerConnectionSetupInfoSetupResponse(
      HVXDaemonMIGInterface&, pid_t pid, const platform::AuditToken&, const std::optional<std::string>& portName,
      const std::shared_ptr<platform::IpcConnection>& listenerConnection,
      const std::optional<hvx::ValueDictionary>& setupInfo, std::optional<hvx::Value>* setupResponse) override {
    asked.push_back(Asked{pid, portName, setupInfo});
    if (response) *setupResponse = response;
    if (!admit) return false;
    std::shared_ptr<QLLocalObject> proxy = hvx::createDaemonRequestProxy(target, listenerConnection);
    if (!proxy) return false;
    proxies.push_back(proxy);
    eventProxies.push_back(hvx::createDaemonEventProxy(listenerConnection));
    return true;
  }
};

}  // namespace hvxtest
