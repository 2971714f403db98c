/*
 * Takes an agent program from its command line to its exit status. The options and the root are
 * settled first, since the log category, the directory layout, the factories and the logging
 * settings follow from them. Signal reading starts before the agent is made, and the main loop
 * then runs until the process exits or an exception escapes. The agent sits in one static holder,
 * which the signal handler reads afresh for each signal.
 */
#include "HVXCredentialsAgent/runtime/HVXAgentMain.h"

#include <csignal>
#include <exception>
#include <string>
#include <vector>

#include "platform/cli/ProgramOptions.h"
#include "platform/defaults/PlatformFactories.h"
#include "platform/log/Backtrace.h"
#include "platform/log/Logger.h"
#include "platform/log/QLLog.h"
#include "platform/log/QLLogSimulateCrashForException.h"
#include "platform/notifications/NotificationCenter.h"
#include "platform/paths/RootDirectory.h"
#include "platform/prefs/LoggingPreferences.h"
#include "platform/process/Process.h"
#include "platform/runtime/Engine.h"
#include "platform/runtime/SignalSources.h"

namespace {

constexpr const char* kAgentShutdownNotification = "QLAVDaemonShutdownNotification";

// Null until makeAgent has returned, which is why the signal handler gets a pointer that it must
// test.
std::shared_ptr<HVXAgentDaemon>& agentMainAgent() {
  static std::shared_ptr<HVXAgentDaemon> agent;
  return agent;
}

}  // namespace

void HVXAgentHandleSignal(HVXAgentDaemon* agent, int signal) {
  if (signal == SIGHUP || signal == SIGQUIT || signal == SIGTERM) {
    QLLog("Quit - notifying about shutdown");
    // Posted before the shutdown, because shutdown ends the process and observers would hear
    // nothing afterwards.
    platform::NotificationCenter::defaultCenter().postNotificationName(kAgentShutdownNotification);
    QLLog("Quit - shutting down daemon");
    if (agent) agent->shutdown();
    QLLog("Quit - goodbye!");
  } else if (signal == SIGUSR1) {
    if (agent) agent->logState();
  } else if (signal == SIGUSR2) {
    QLLog("Reloading Logging Settings");
    QLSyncLoggingSettings();
  } else if (signal == SIGPIPE) {
    // The signal sources catch the interrupt signal from now on.
  } else {
    QLWarn("Unhandled signal: %d", signal);
  }
}

int HVXAgentMain(int argc, char** argv, const HVXAgentProfile& profile, const platform::ProgramUsage& usage,
                 const std::function<std::shared_ptr<HVXAgentDaemon>()>& makeAgent) {
  platform::SignalSources::prepareProcess();
  const std::vector<std::string> arguments(argv + 1, argv + argc);
  const platform::ProgramOptions options =
      platform::ProgramOptions::parse(arguments, {{"root", true}}, /*takesOperands=*/false);
  // Help and version end here, before a root is resolved, so they work without a usable one. A
  // status of 0 also counts as an answer: the test is for presence, not for failure.
  if (std::optional<int> status = platform::answerStandardOptions(options, usage)) {
    platform::Process::exit(*status);
    return *status;
  }
  const platform::RootDirectory::Resolution root = platform::RootDirectory::resolve(arguments);
  if (!root.error.empty()) {
    const int status = platform::refuseCommandLine(usage, root.error);
    platform::Process::exit(status);
    return status;
  }
  // Set before the layout step, which is passed no root of its own.
  platform::RootDirectory::setCurrent(root.root);
  hvx::Logger::shared().setDefaultCategory(profile.agentLogCategory);
  std::string layoutError;
  if (!platform::RootDirectory::ensureLayout(&layoutError)) {
    QLWarn("Cannot lay out the root %@: %@", root.root.string(), layoutError);
    platform::Process::exit(1);
    return 1;
  }
  platform::installPlatformFactories();
  QLSyncLoggingSettings();
  // Static, so that the sources live as long as the process. The handler looks the agent up at
  // each signal instead of capturing it, as none exists yet. A failed start is only warned about.
  static std::unique_ptr<platform::SignalSources> signals =
      platform::SignalSources::start([](int signal) { HVXAgentHandleSignal(agentMainAgent().get(), signal); });
  if (!signals) QLWarn("The signals cannot be read; quit, terminate and hang-up end the agent at once");

  agentMainAgent() = makeAgent ? makeAgent() : nullptr;
  // No agent is a normal outcome, for example when the system is shutting down, so the status is 0
  // and not a failure.
  if (!agentMainAgent()) {
    platform::Process::exit(0);
    return 0;
  }
  try {
    platform::runMainLoop();
  } catch (const std::exception& exception) {
    // The profile's warning is a format whose %@ takes the exception's text.
    QLWarn(profile.exceptionWarning, std::string(exception.what()));
    QLLogBacktrace();
    QLLogSimulateCrashForException(exception.what());
  } catch (...) {
    // Something not derived from std::exception carries no text, so a fixed one is logged and no
    // crash is simulated.
    QLWarn(profile.exceptionWarning, std::string("unknown exception"));
    QLLogBacktrace();
  }
  // A failure, not a success: the launcher sees it (the run loop never returns otherwise).
  platform::Process::exit(kHVXAgentExceptionExitStatus);
  return kHVXAgentExceptionExitStatus;
}
