// hvx-launchd [--root DIR]: the stand-in service launcher. See docs/man/hvx-launchd.1 and
// docs/formats.md, "The service launcher".
#include "tools/hvx-launchd/LaunchdProgram.h"

int main(int argc, char** argv) { return hvx::launchd::runLaunchd(argc, argv); }
