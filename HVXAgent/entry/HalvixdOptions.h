#pragma once

#include <filesystem>
#include <optional>

namespace hvx::entry {

// What halvixd's command line asks for: the root to run on, or an end at once.
struct HalvixdCommandLine {
  std::optional<int> exitStatus;  // set when --help, --version or a refusal has been answered
  std::filesystem::path root;     // otherwise: the absolute root to run on
};

// Reads "halvixd [--root DIR]", "halvixd --help" and "halvixd --version". --help and --version
// print to stdout and end with 0; an unknown option, a missing or repeated value, an operand or
// no root to be found is refused on stderr with the usage lines and ends with 2. Nothing of any
// root is read or made here.
HalvixdCommandLine readHalvixdCommandLine(int argc, char** argv);

}  // namespace hvx::entry
