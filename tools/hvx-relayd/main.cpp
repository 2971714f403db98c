// hvx-relayd --state DIR [options]: the loopback relay server; hvx-relayd --state DIR admin
// COMMAND: one request to a running one. See docs/man/hvx-relayd.1 and docs/formats.md, "Relay
// server".
#include "tools/hvx-relayd/RelaydProgram.h"

int main(int argc, char** argv) { return hvx::relayd::runRelayd(argc, argv); }
