// hvx-pushd --state DIR [options]: the push server on loopback; hvx-pushd admin --state DIR
// COMMAND: one request to a running one. See --help and docs/formats.md, "Push service".
#include "tools/hvx-pushd/PushdProgram.h"

int main(int argc, char** argv) { return hvx::pushd::runPushd(argc, argv); }
