#pragma once

namespace hvx::core {

// Installs the inert client endpoint, ID-status query endpoint and restrictions as the
// program's factories; the real ones, set later, replace them. Any thread.
void installInertFactories();

}  // namespace hvx::core
