#pragma once

namespace hvx::radiod {

// hvx-radiod's whole run: the command line, then the simulator until a quit signal, or one
// admin request. Returns (or exits with) the program's status.
int runRadiod(int argc, char** argv);

}  // namespace hvx::radiod
