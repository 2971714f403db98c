#include "tools/common/ToolProgram.h"

#include <signal.h>

#include <cstdio>
#include <memory>

#include "platform/log/Logger.h"
#include "platform/log/QLLog.h"
#include "platform/process/Process.h"
#include "platform/runtime/Engine.h"
#include "platform/runtime/SignalSources.h"

namespace hvx::tools {
namespace {

constexpr int kToolStateStatus = 1;

void stopToolOnSignal(int signal) {
  if (signal == SIGTERM || signal == SIGINT || signal == SIGHUP || signal == SIGQUIT) {
    QLLog("Signal %d: stopping", static_cast<int64_t>(signal));
    platform::Process::exit(0);
  }
}

}  // namespace

void setToolLogCategory(const char* category) { hvx::Logger::shared().setDefaultCategory(category); }

int finishTool(int status) {
  platform::Process::exit(status);
  // The return value lets a caller end with a single return statement, as failToolState does.
  return status;
}

int failToolState(const char* program, const std::string& reason) {
  std::fprintf(stderr, "%s: %s\n", program, reason.c_str());
  return finishTool(kToolStateStatus);
}

bool stopToolOnTerminationSignals() {
  // Lives until the process ends through Process::exit.
  static std::unique_ptr<platform::SignalSources> signals = platform::SignalSources::start(&stopToolOnSignal);
  // The sources are started on the first call only, so later calls report that first result.
  return signals != nullptr;
}

void prepareToolProcess() { platform::SignalSources::prepareProcess(); }

void printToolPorts(const std::string& text) {
  std::fputs(text.c_str(), stdout);
  std::fflush(stdout);
}

void runToolMainLoop() { platform::runMainLoop(); }

}  // namespace hvx::tools
