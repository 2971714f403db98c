/*
 * Runs the shared queue tests of the included header against the test engine.
 */
#include "tests/platform/runtime/QueueBehaviour.h"

namespace hvxtest {

INSTANTIATE_TEST_SUITE_P(Engines, QueueBehaviour, ::testing::Values(EngineKind::Test),
                         [](const auto& testInfo) { return engineKindName(testInfo.param); });

}  // namespace hvxtest
