#pragma once

namespace hvx::entry {

// The whole life of halvixd [--root DIR]: the command line (--help and --version answered
// before any root is touched), signals, root and layout, logging settings, the instance
// factories, the control socket, the daemon, then the main run loop until a quit signal shuts
// the daemon down. Ends the process through platform::Process::exit: 0 in every orderly path
// (--help, --version, shutdown, a daemon refused while the system shuts down, an exception
// caught from the run loop); 2 for a command line it cannot use, 1 when the root cannot be laid
// out.
int runHalvixd(int argc, char** argv);

// The program's instance factories, all of them: the platform layer's process-wide objects
// (platform::installPlatformFactories), an inert stand-in for every neighbour not built yet, then
// the real implementation of every class that has one; the pairing manager is left without a
// factory (docs/formats.md, "Single instances"). runHalvixd calls it once at start. Any thread,
// before first use.
void installFactories();

// Points the runtime's and the credential store's own diagnostics at the log: warnings under the
// categories "Runtime" and "Keychain". runHalvixd calls it first. Any thread.
void installDiagnosticSinks();

}  // namespace hvx::entry
