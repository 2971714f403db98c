// halvixd [--root DIR]: the identity and messaging daemon, in the foreground, logging to stderr.
#include "HVXAgent/entry/HalvixdProgram.h"

int main(int argc, char** argv) { return hvx::entry::runHalvixd(argc, argv); }
