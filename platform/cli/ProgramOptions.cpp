/*
 * Walks the words once from left to right and turns them into either the values and operands of a
 * run or a single verdict. The first help, version or fault returns at once through asked or
 * refused, which start from a fresh object, so values read before it are not in the result.
 */
#include "platform/cli/ProgramOptions.h"

#include <algorithm>

namespace platform {

namespace {

ProgramOptions refused(std::string error) {
  ProgramOptions out;
  out.action = ProgramOptions::Action::refuse;
  out.error = std::move(error);
  return out;
}

ProgramOptions asked(ProgramOptions::Action action) {
  ProgramOptions out;
  out.action = action;
  return out;
}

}  // namespace

ProgramOptions ProgramOptions::parse(const std::vector<std::string>& arguments, const std::vector<Option>& options,
                                     bool takesOperands) {
  ProgramOptions out;
  size_t i = 0;
  for (; i < arguments.size(); ++i) {
    const std::string& word = arguments[i];
    if (word == "--") {
      ++i;
      break;
    }
    // An empty word and a lone "-" are shorter than two characters, so they end the options and
    // stay as operands.
    if (word.size() < 2 || word[0] != '-') break;
    if (word[1] != '-') return refused("unknown option " + word);

    // The split is at the first '=': "--root=a=b" has it at index 6, so the name is 4 characters
    // from index 2, "root", and the value is "a=b".
    const size_t equals = word.find('=');
    const std::string name = word.substr(2, equals == std::string::npos ? std::string::npos : equals - 2);
    const std::string shown = "--" + name;
    const bool inlineValue = equals != std::string::npos;
    if (name == "help" || name == "version") {
      if (inlineValue) return refused(shown + " takes no value");
      return asked(name == "help" ? Action::help : Action::version);
    }
    const auto known = std::find_if(options.begin(), options.end(), [&](const Option& o) { return o.name == name; });
    if (name.empty() || known == options.end()) return refused("unknown option " + (inlineValue ? shown : word));
    if (out.values.count(name)) return refused(shown + " given more than once");
    if (!known->takesValue) {
      if (inlineValue) return refused(shown + " takes no value");
      out.values[name] = "";
    } else if (inlineValue) {
      out.values[name] = word.substr(equals + 1);
    } else if (i + 1 < arguments.size()) {
      // The next word is taken as it stands, so "--root -- x" gives root the value "--" and leaves
      // x as an operand.
      out.values[name] = arguments[++i];
    } else {
      return refused(shown + " needs a value");
    }
  }
  out.operands.assign(arguments.begin() + static_cast<std::ptrdiff_t>(i), arguments.end());
  if (!takesOperands && !out.operands.empty()) return refused("unexpected argument " + out.operands.front());
  return out;
}

std::optional<std::string> ProgramOptions::value(const std::string& name) const {
  const auto found = values.find(name);
  if (found == values.end()) return std::nullopt;
  return found->second;
}

}  // namespace platform
