// hvx-pushd --state DIR [options]: the push server on loopback; hvx-pushd --state DIR admin
// COMMAND: one request to a running one. See docs/man/hvx-pushd.1 and docs/formats.md, "Push service".
#include "tools/hvx-pushd/PushdProgram.h"

int main(int argc, char** argv) { return hvx::pushd::runPushd(argc, argv); }
