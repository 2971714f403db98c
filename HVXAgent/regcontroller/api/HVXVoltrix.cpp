#include "HVXAgent/regcontroller/api/HVXVoltrix.h"

#include <memory>
#include <mutex>

#include "platform/weaklink/QLWeakLink.h"
#include "platform/weaklink/WeakLinkRegistry.h"

namespace {

constexpr std::string_view kVoltrixLibrary = "Voltrix";

struct VoltrixFunctions {
  VTShouldLogRegisteredEventFunction shouldLog = nullptr;
  VTLogRegisteredEventFunction log = nullptr;
};

// One lookup per registry: in the daemon the registry lives as long as the process, so this is
// the one lookup of the process; a test that resets the instance table gets a fresh lookup on
// its own registry.
VoltrixFunctions voltrixFunctions() {
  static std::mutex mutex;
  static std::weak_ptr<hvx::WeakLinkRegistry> lookedUpIn;
  static VoltrixFunctions functions;
  const std::shared_ptr<hvx::WeakLinkRegistry> registry = hvx::WeakLinkRegistry::shared();
  std::lock_guard<std::mutex> lock(mutex);
  if (lookedUpIn.lock() != registry) {
    functions.shouldLog =
        reinterpret_cast<VTShouldLogRegisteredEventFunction>(QLWeakLinkSymbol("VTShouldLogRegisteredEvent", kVoltrixLibrary));
    functions.log = reinterpret_cast<VTLogRegisteredEventFunction>(QLWeakLinkSymbol("VTLogRegisteredEvent", kVoltrixLibrary));
    lookedUpIn = registry;
  }
  return functions;
}

}  // namespace

bool HVXVoltrixShouldLogRegisteredEvent(const std::optional<std::string>& eventName) {
  if (!eventName) return false;
  const VTShouldLogRegisteredEventFunction shouldLog = voltrixFunctions().shouldLog;
  if (!shouldLog) return false;
  return shouldLog(kHVXVoltrixClientNumber, *eventName);
}

void HVXVoltrixLogRegisteredEvent(const std::optional<std::string>& eventName,
                                  const std::optional<hvx::ValueDictionary>& payload) {
  if (!eventName || !payload || !HVXVoltrixShouldLogRegisteredEvent(eventName)) return;
  if (const VTLogRegisteredEventFunction log = voltrixFunctions().log) log(kHVXVoltrixClientNumber, *eventName, *payload, nullptr);
}

namespace hvx::regcontroller {

VTLogRegisteredEventFunction voltrixLogRegisteredEventFunction() { return voltrixFunctions().log; }

}  // namespace hvx::regcontroller
