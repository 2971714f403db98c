#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace platform {

// How every program of this tree (halvixd, hvxctl, the servers of tools/) reads its options:
// "--name VALUE" or "--name=VALUE" for an option that takes a value, "--name" for one that does
// not. Options come first; the first word that is not an option ends them, and so does "--"
// (which is dropped). A lone "-" is an operand. "--help" and "--version" are known to every
// program; the first of them, or the first fault, decides what the line asks for.
struct ProgramOptions {
  struct Option {
    std::string name;  // without the leading dashes, e.g. "root"
    bool takesValue = false;
  };

  enum class Action {
    run,      // values and operands hold the line
    help,     // --help was given
    version,  // --version was given
    refuse,   // error says why the line cannot be used
  };

  Action action = Action::run;
  std::map<std::string, std::string> values;  // each option given, "" for one without a value
  std::vector<std::string> operands;
  std::string error;  // e.g. "unknown option --bogus", "--root needs a value"

  // Reads `arguments` (argv without the program's name) against `options`. A program that
  // takes no operands refuses the first one ("unexpected argument X"). An option given twice
  // is refused ("--root given more than once").
  static ProgramOptions parse(const std::vector<std::string>& arguments, const std::vector<Option>& options,
                              bool takesOperands);

  // The value of an option given on the line.
  std::optional<std::string> value(const std::string& name) const;
};

}  // namespace platform
