// Linked into the benchmark programs and fuzz targets (whose mains are the libraries' own): before
// main, the factories that the test programs' mains install (TestMain.cpp, AgentTestMain.cpp).
#include "HVXAgent/core/HVXDaemonPriorityQueueController.h"
#include "platform/defaults/PlatformFactories.h"
#include "platform/instances/Instances.h"

namespace {

const bool kInstalled = [] {
  platform::installPlatformFactories();
  hvx::Instances::setFactory<::HVXDaemonPriorityQueueController>(
      [] { return hvx::core::HVXDaemonPriorityQueueController::create(); });
  return true;
}();

}  // namespace
