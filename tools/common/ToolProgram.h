#pragma once

#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

namespace hvx::tools {

// How a loopback server's program ends: through the platform's orderly exit (so its exit
// closes run), with `status`, which the caller also returns.
int finishTool(int status);

// "<program>: <reason>" on standard error, then exit status 1 (the state cannot be used).
int failToolState(const char* program, const std::string& reason);

// Watches SIGTERM, SIGINT, SIGHUP and SIGQUIT for the rest of the process: each logs "Signal N:
// stopping" and exits 0. False when the signals cannot be watched.
bool stopToolOnTerminationSignals();

// Readies the process for the signal watching (before any thread starts).
void prepareToolProcess();

// A server's program: reads its command line with `parse` (a line answered instead ends the
// program), runs the admin sub-command with `admin`, or else starts serving with `serve`.
template <typename Parse, typename Admin, typename Serve>
int runToolProgram(int argc, char** argv, Parse parse, Admin admin, Serve serve) {
  prepareToolProcess();
  auto parsed = parse(std::vector<std::string>(argv + 1, argv + argc));
  if (!parsed.options) return finishTool(parsed.status);
  const auto& options = *parsed.options;
  if (options.mode == std::remove_cvref_t<decltype(options)>::Mode::admin) return finishTool(admin(options));
  return serve(options);
}

// Names the category of the log lines the server's own code writes.
void setToolLogCategory(const char* category);

// runToolProgram for a server whose start opens its state directory `State` (the options'
// `state`) with its lock and reads its admin token, then runs `serve(options, state,
// adminToken)`; its log lines are under `logCategory`. A state that cannot be used ends the
// program as failToolState.
template <typename State, typename Parse, typename Admin, typename Serve>
int runToolProgramWithState(int argc, char** argv, Parse parse, Admin admin, const char* logCategory, Serve serve) {
  return runToolProgram(argc, argv, parse, admin, [logCategory, &serve](const auto& options) {
    std::string error;
    setToolLogCategory(logCategory);
    std::unique_ptr<State> state = State::open(options.state, &error);
    if (!state) return failToolState(State::kProgram, error);
    std::optional<std::string> adminToken = state->adminToken(&error);
    if (!adminToken) return failToolState(State::kProgram, error);
    return serve(options, std::move(state), *adminToken);
  });
}

// Prints the ports a server listens on, as written to its state directory, on standard output
// (where the person or test that started it reads them).
void printToolPorts(const std::string& text);

// Writes `text` into the file `name` of the state directory, then prints it; false with `error` set.
template <typename State>
bool publishToolPorts(const State& state, const char* name, const std::string& text, std::string* error) {
  if (!state.writeFile(name, text, error)) return false;
  printToolPorts(text);
  return true;
}

void runToolMainLoop();

// Serves until a termination signal ends the process; what the server is made of is `kept` for the
// rest of the process (it ends through the orderly exit, never by returning from here).
template <typename... Kept>
int serveToolUntilStopped(const char* program, Kept&&... kept) {
  if (!stopToolOnTerminationSignals()) return failToolState(program, "cannot watch signals");
  static auto keep = std::make_tuple(std::forward<Kept>(kept)...);
  runToolMainLoop();
  return finishTool(0);
}

}  // namespace hvx::tools
