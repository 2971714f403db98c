#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "platform/paths/RootDirectory.h"

namespace hvx::test {

// For the main of a helper program a process test starts: the root its command line names
// (--root DIR, else as every program finds it) made current, with its layout. False, with the
// reason printed on stderr, when there is none or it cannot be laid out: the program then exits
// with 2.
inline bool useHelperProgramRoot(int argc, char** argv) {
  const platform::RootDirectory::Resolution root =
      platform::RootDirectory::resolve(std::vector<std::string>(argv + 1, argv + argc));
  if (!root.error.empty()) {
    std::fprintf(stderr, "%s\n", root.error.c_str());
    return false;
  }
  platform::RootDirectory::setCurrent(root.root);
  std::string error;
  if (!platform::RootDirectory::ensureLayout(&error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return false;
  }
  return true;
}

}  // namespace hvx::test
