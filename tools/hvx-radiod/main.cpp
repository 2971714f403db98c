// hvx-radiod --state DIR [options]: the loopback radio simulator; hvx-radiod --state DIR admin
// COMMAND: one request to a running one. See docs/man/hvx-radiod.1 and docs/formats.md, "Radio
// simulator".
#include "tools/hvx-radiod/RadiodProgram.h"

int main(int argc, char** argv) { return hvx::radiod::runRadiod(argc, argv); }
