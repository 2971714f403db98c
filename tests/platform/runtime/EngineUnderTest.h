#pragma once

#include <functional>
#include <memory>
#include <string>

#include "platform/runtime/Engine.h"
#include "platform/runtime/ProductionEngine.h"
#include "platform/runtime/TestEngine.h"

namespace hvxtest {

// Suites that must hold on both engines take an EngineKind parameter: the test engine's
// instantiation runs in the ordinary suite, the production engine's in a concurrency suite.
enum class EngineKind { Test, Production };

inline std::string engineKindName(EngineKind kind) { return kind == EngineKind::Test ? "TestEngine" : "ProductionEngine"; }

// Installs the engine for one test and drives its main loop.
class EngineUnderTest {
 public:
  explicit EngineUnderTest(EngineKind kind) : kind_(kind) {
    if (kind == EngineKind::Test) {
      engine_ = std::make_unique<platform::TestEngine>();
    } else {
      engine_ = std::make_unique<platform::ProductionEngine>();
    }
  }

  // Runs the main loop (test engine: every due task) until `done` holds; false after 20 s.
  bool runUntil(const std::function<bool()>& done, double seconds = 20) { return engine_->runUntil(done, seconds); }

  platform::Engine& engine() { return *engine_; }
  EngineKind kind() const { return kind_; }

 private:
  EngineKind kind_;
  std::unique_ptr<platform::Engine> engine_;
};

}  // namespace hvxtest
