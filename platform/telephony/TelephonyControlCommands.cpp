/*
 * Turns the words of a "telephony" control command into calls on the simulator and answers with a
 * short text or the simulator's state. The registered handler finds the simulator anew for each
 * command, then passes it on with the words to be matched by verb and word count. Arguments are
 * checked before the simulator is changed, so a refused command leaves it as it was.
 */
#include "platform/telephony/TelephonyControlCommands.h"

#include <algorithm>
#include <string>
#include <vector>

#include "platform/strings/PhoneNumbers.h"

namespace platform {
namespace {

constexpr const char* kUsage =
    "telephony state|answer MODE|restart|signal GRADE|number NUMBER|none|data TECHNOLOGY|none [INDICATOR|none [MTU]]";

// The cast gives null when the shared service is of another class or there is none, which the
// handler reports as a failure.
std::shared_ptr<TelephonySimulator> sharedSimulator() {
  return std::dynamic_pointer_cast<TelephonySimulator>(TelephonyService::sharedInstance());
}

std::string answerList() {
  std::string list;
  for (const std::string& name : telephonyAnswerNames()) list += (list.empty() ? "" : ", ") + name;
  return list;
}

// Needs at least one word, which the handler ensures. A known verb with the wrong number of words
// matches no branch and falls through to the usage text.
void run(TelephonySimulator& simulator, const std::vector<std::string>& words, ControlResponder& responder) {
  const std::string& verb = words[0];
  if (verb == "state" && words.size() == 1) return responder.succeed(hvx::Value(simulator.state()));
  if (verb == "restart" && words.size() == 1) {
    simulator.restartDaemon();
    return responder.succeed(hvx::Value("telephony daemon restarted (start " +
                                        std::to_string(simulator.daemonGeneration()) + ")"));
  }
  if (verb == "answer" && words.size() == 2) {
    std::optional<TelephonyAnswer> answer = telephonyAnswerNamed(words[1]);
    if (!answer) return responder.fail("unknown answer \"" + words[1] + "\"; one of: " + answerList());
    simulator.setAnswer(*answer);
    return responder.succeed(hvx::Value("answering " + words[1]));
  }
  if (verb == "signal" && words.size() == 2) {
    const std::string& grade = words[1];
    // Exactly one character is accepted, so "05" and "+3" are refused and the subtraction below
    // gives 0 to 5.
    if (grade.size() != 1 || grade[0] < '0' || grade[0] > '5') return responder.fail("the signal grade is 0 to 5");
    simulator.setSignalGrade(grade[0] - '0');
    return responder.succeed(hvx::Value("signal grade " + grade));
  }
  if (verb == "number" && words.size() == 2) {
    if (words[1] == "none") {
      simulator.changePhoneNumber(std::nullopt);
      return responder.succeed(hvx::Value(std::string("phone number removed")));
    }
    if (!QLStringIsPhoneNumber(words[1])) return responder.fail("\"" + words[1] + "\" is not a phone number");
    simulator.changePhoneNumber(words[1]);
    return responder.succeed(hvx::Value(std::string("phone number changed")));
  }
  if (verb == "data" && words.size() >= 2 && words.size() <= 4) {
    auto named = [](const std::string& word) { return word == "none" ? std::nullopt : std::optional<std::string>(word); };
    if (words.size() == 4) {
      const std::string& mtu = words[3];
      // The order matters: std::stoul throws on text without digits, so it runs only after the
      // digit test, and at most five digits cannot overflow it. "70000" passes those tests and
      // fails the limit; "00576" is taken as 576.
      if (mtu.empty() || mtu.size() > 5 || !std::all_of(mtu.begin(), mtu.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
          std::stoul(mtu) > 65535) {
        return responder.fail("the MTU is 0 to 65535");
      }
      simulator.setCellularMTU(static_cast<uint32_t>(std::stoul(mtu)));
    }
    // An omitted indicator is passed as none, just like the word "none", whereas an omitted MTU
    // leaves the MTU setter uncalled.
    simulator.setCellularData(named(words[1]), words.size() >= 3 ? named(words[2]) : std::nullopt);
    return responder.succeed(hvx::Value("cellular data " + words[1]));
  }
  responder.fail(std::string("usage: ") + kUsage);
}

}  // namespace

bool addTelephonyControlCommands(ControlCommandRegistry& registry,
                                 std::function<std::shared_ptr<TelephonySimulator>()> simulator) {
  if (!simulator) simulator = sharedSimulator;
  return registry.add({"telephony", kUsage, "script the telephony simulator: its answers, restarts, signal, number and cellular data",
                       [simulator](const ControlRequest& request, ControlResponder responder) {
                         if (request.arguments().empty()) {
                           responder.fail(std::string("usage: ") + kUsage);
                           return;
                         }
                         // Held as a shared_ptr for the whole command, so the simulator cannot be
                         // destroyed while run uses it.
                         std::shared_ptr<TelephonySimulator> found = simulator();
                         if (!found) {
                           responder.fail("this daemon has no telephony simulator");
                           return;
                         }
                         run(*found, request.arguments(), responder);
                       }});
}

}  // namespace platform
