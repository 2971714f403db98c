#include "HVXAgent/neighbours/api/NotYetAvailable.h"

#include <mutex>
#include <set>
#include <string>
#include <utility>

#include "platform/log/QLLog.h"

namespace hvx {
namespace {

constexpr LogHandle kNeighboursLog(LogFamily::HVX, "Neighbours");

std::mutex& loggedMutex() {
  static std::mutex mutex;
  return mutex;
}

std::set<std::pair<std::string, std::string>>& loggedOperations() {
  static std::set<std::pair<std::string, std::string>> logged;
  return logged;
}

}  // namespace

void logNotYetAvailable(std::string_view className, std::string_view operation) {
  {
    std::lock_guard<std::mutex> lock(loggedMutex());
    // A neighbour may be asked many times a second (the pairing state at every decision):
    // one line per operation says enough.
    if (!loggedOperations().emplace(std::string(className), std::string(operation)).second) return;
  }
  QLLog(kNeighboursLog, "%@ %@: not yet available", std::string(className), std::string(operation));
}

void resetNotYetAvailableLogForTesting() {
  std::lock_guard<std::mutex> lock(loggedMutex());
  loggedOperations().clear();
}

}  // namespace hvx
