/*
 * Checks how ProgramOptions::parse turns an argument list into an action, option values, operands
 * and an error text. One parameterised test runs a table of command lines against the same two
 * declared options, a value option and a flag; whether operands are allowed varies by case. A
 * separate test looks up values by name afterwards.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "platform/cli/ProgramOptions.h"

namespace {

using platform::ProgramOptions;
using Action = ProgramOptions::Action;

// One command line and what parsing it must give. An error of "" stands for no error and is
// compared for every action, whereas values and operands count for Action::run alone.
struct OptionsCase {
  const char* name;
  std::vector<std::string> arguments;
  bool takesOperands;
  Action action;
  std::map<std::string, std::string> values;
  std::vector<std::string> operands;
  const char* error;
};

// Keeps failure messages to the case's name, where GoogleTest would otherwise print the raw bytes
// of the struct.
void PrintTo(const OptionsCase& c, std::ostream* os) { *os << c.name; }

class ProgramOptionsParsing : public ::testing::TestWithParam<OptionsCase> {};

// A program with a value option --state and a flag --verbose, as a server of tools/ has.
TEST_P(ProgramOptionsParsing, ReadsTheLine) {
  const OptionsCase& c = GetParam();
  // The flag leaves takesValue at its default, and the flag_with_value case relies on that default
  // refusing --verbose=yes.
  const ProgramOptions options =
      ProgramOptions::parse(c.arguments, {{.name = "state", .takesValue = true}, {.name = "verbose"}}, c.takesOperands);
  EXPECT_EQ(options.action, c.action);
  EXPECT_EQ(options.error, c.error);
  // Values and operands are not compared for help, version or refuse. The help case reads --state
  // /s before it meets --help, and its empty values say nothing about whether that pair was kept.
  if (c.action != Action::run) return;
  EXPECT_EQ(options.values, c.values);
  EXPECT_EQ(options.operands, c.operands);
}

// Arguments are judged from left to right, and the first that settles the action wins: --help
// before --bogus gives help, --bogus before --help a refusal. The argument after --state is its
// value even when it reads --verbose. The first operand ends the options, so in "--verbose lock
// --state -1" the last three are operands. An error names the option without its joined value:
// --bogus=1 is reported as --bogus, and --=x as a bare --.
INSTANTIATE_TEST_SUITE_P(
    Cases, ProgramOptionsParsing,
    ::testing::Values(
        OptionsCase{"nothing", {}, false, Action::run, {}, {}, ""},
        OptionsCase{"value_apart", {"--state", "/s"}, false, Action::run, {{"state", "/s"}}, {}, ""},
        OptionsCase{"value_joined", {"--state=/s"}, false, Action::run, {{"state", "/s"}}, {}, ""},
        OptionsCase{"empty_joined_value", {"--state="}, false, Action::run, {{"state", ""}}, {}, ""},
        OptionsCase{"value_that_looks_like_an_option", {"--state", "--verbose"}, false, Action::run,
                    {{"state", "--verbose"}}, {}, ""},
        OptionsCase{"flag", {"--verbose"}, false, Action::run, {{"verbose", ""}}, {}, ""},
        OptionsCase{"operands_end_the_options", {"--verbose", "lock", "--state", "-1"}, true, Action::run,
                    {{"verbose", ""}}, {"lock", "--state", "-1"}, ""},
        OptionsCase{"double_dash", {"--", "--verbose"}, true, Action::run, {}, {"--verbose"}, ""},
        OptionsCase{"lone_dash_is_an_operand", {"-"}, true, Action::run, {}, {"-"}, ""},
        OptionsCase{"help", {"--state", "/s", "--help", "--bogus"}, false, Action::help, {}, {}, ""},
        OptionsCase{"version", {"--version"}, false, Action::version, {}, {}, ""},
        OptionsCase{"first_fault_wins", {"--bogus", "--help"}, false, Action::refuse, {}, {}, "unknown option --bogus"},
        OptionsCase{"unknown_joined", {"--bogus=1"}, false, Action::refuse, {}, {}, "unknown option --bogus"},
        OptionsCase{"single_dash", {"-h"}, false, Action::refuse, {}, {}, "unknown option -h"},
        OptionsCase{"bare_double_dash_name", {"--=x"}, false, Action::refuse, {}, {}, "unknown option --"},
        OptionsCase{"missing_value", {"--state"}, false, Action::refuse, {}, {}, "--state needs a value"},
        OptionsCase{"twice", {"--state", "/a", "--state=/b"}, false, Action::refuse, {}, {},
                    "--state given more than once"},
        OptionsCase{"flag_with_value", {"--verbose=yes"}, false, Action::refuse, {}, {}, "--verbose takes no value"},
        OptionsCase{"help_with_value", {"--help=all"}, false, Action::refuse, {}, {}, "--help takes no value"},
        OptionsCase{"operand_not_taken", {"--verbose", "start"}, false, Action::refuse, {}, {},
                    "unexpected argument start"},
        OptionsCase{"operand_after_double_dash_not_taken", {"--", "x"}, false, Action::refuse, {}, {},
                    "unexpected argument x"}),
    [](const auto& testInfo) { return std::string(testInfo.param.name); });

// An option that was not given reads as nullopt, not as an empty string, which a flag or
// "--state=" has as its value. Here port is not even declared, and asking for it is still allowed.
TEST(ProgramOptions, GivesTheValueOfAnOptionGiven) {
  const ProgramOptions options = ProgramOptions::parse({"--state", "/s"}, {{.name = "state", .takesValue = true}}, false);
  EXPECT_EQ(options.value("state"), "/s");
  EXPECT_EQ(options.value("port"), std::nullopt);
}

}  // namespace
