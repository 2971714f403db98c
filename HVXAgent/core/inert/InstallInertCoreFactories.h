#pragma once

namespace hvx::core {

// Installs the inert ID-status query endpoint, message pipeline and restrictions as the
// program's factories; the real ones, set later, replace them. Any thread.
void installInertFactories();

}  // namespace hvx::core
