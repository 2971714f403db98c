// Linked into every fuzz target: the shared preparation runs before main, so that no target
// writes the daemon's log unless the run asks for it.
#include "fuzz/support/PrepareProcess.h"

namespace {

const bool kFuzzProcessPrepared = hvx::fuzz::prepareProcess();

}  // namespace
