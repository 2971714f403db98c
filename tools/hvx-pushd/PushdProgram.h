#pragma once

namespace hvx::pushd {

// The whole of hvx-pushd: parses the command line, then serves until SIGTERM or SIGINT
// (status 0), or runs one admin command. 2 for a usage error, 1 when the state cannot be used.
int runPushd(int argc, char** argv);

}  // namespace hvx::pushd
