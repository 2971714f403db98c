#include "tests/platform/runtime/QueueBehaviour.h"

namespace hvxtest {

INSTANTIATE_TEST_SUITE_P(Engines, QueueBehaviour, ::testing::Values(EngineKind::Test),
                         [](const auto& info) { return engineKindName(info.param); });

}  // namespace hvxtest
