#pragma once

namespace hvx::sessions {

// Installs the real-time session controller as the program's factory, in place of the inert
// one. Any thread.
void installSessionControllerFactory();

}  // namespace hvx::sessions
