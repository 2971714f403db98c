// hvx-directoryd --state DIR [options]: the directory server on loopback; hvx-directoryd
// --state DIR admin COMMAND: one request to a running one. See docs/man/hvx-directoryd.1 and
// docs/formats.md, "Directory server".
#include "tools/hvx-directoryd/DirectoryProgram.h"

#if defined(__SANITIZE_THREAD__)
// cpp-httplib is Debian's prebuilt library, without ThreadSanitizer's instrumentation: its own
// locking is invisible to it, so what it reports inside the library is not a race.
extern "C" const char* __tsan_default_suppressions() { return "race:libcpp-httplib.so\n"; }
#endif

int main(int argc, char** argv) { return hvx::directoryd::runDirectoryd(argc, argv); }
