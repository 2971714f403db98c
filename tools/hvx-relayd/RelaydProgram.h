#pragma once

namespace hvx::relayd {

// hvx-relayd's whole run: the command line, then the relay server until a quit signal, or one
// admin request. Returns (or exits with) the program's status.
int runRelayd(int argc, char** argv);

}  // namespace hvx::relayd
