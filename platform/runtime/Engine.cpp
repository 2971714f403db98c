/*
 * Holds the process-wide pointer to the installed engine and the upkeep shared by engine
 * implementations. current() reads the pointer without a lock and, when it is null, builds a
 * production engine whose constructor publishes itself through install(). Each engine remembers
 * the one it displaced and uninstall() puts that one back, so engines have to be destroyed in the
 * reverse order of their installation.
 */
#include "platform/runtime/Engine.h"

#include <atomic>

#include "platform/runtime/ProductionEngine.h"
#include "platform/runtime/RuntimeDiagnostics.h"

namespace platform {
namespace {

std::atomic<Engine*> gInstalled{nullptr};
std::atomic<uint64_t> gNextGeneration{1};

std::mutex& defaultEngineMutex() {
  static std::mutex m;
  return m;
}

}  // namespace

Engine::Engine() : generation_(gNextGeneration.fetch_add(1)) {}

Engine::~Engine() { clearExtensions(); }

Engine& Engine::current() {
  if (Engine* e = gInstalled.load(std::memory_order_acquire)) return *e;
  std::lock_guard<std::mutex> lock(defaultEngineMutex());
  // Another thread may have installed an engine while this one waited for the mutex.
  if (Engine* e = gInstalled.load(std::memory_order_acquire)) return *e;
  // The default engine is never destroyed: its threads may be running when static objects die.
  return *new ProductionEngine();
}

Engine* Engine::installedOrNull() { return gInstalled.load(std::memory_order_acquire); }

void Engine::install() {
  previous_ = gInstalled.load(std::memory_order_acquire);
  gInstalled.store(this, std::memory_order_release);
}

void Engine::uninstall() {
  Engine* expected = this;
  // Swaps only while this engine is still the installed one.
  if (!gInstalled.compare_exchange_strong(expected, previous_, std::memory_order_acq_rel)) {
    runtimeFatal("an engine was destroyed while another engine installed after it is still installed");
  }
}

void Engine::clearExtensions() {
  std::map<std::type_index, std::shared_ptr<void>> doomed;
  {
    std::lock_guard<std::mutex> lock(extensionsMutex_);
    doomed.swap(extensions_);
  }
  doomed.clear();  // outside the lock: an extension's destructor may ask for another
}

void runMainLoop() { Engine::current().runMainLoop(); }

}  // namespace platform
