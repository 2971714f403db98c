/*
 * Builds the control commands that drive a system monitor and puts them in a registry. A command
 * without arguments goes through plain() and an on/off command through switched(); both produce an
 * Action, which add() wraps in a handler. When a command runs, the handler fetches the monitor
 * from the source, calls the Action, and answers with a failure if the Action filled its error
 * string, otherwise with the returned text. The system-state command has its own handler because
 * it replies with a dictionary instead of text.
 */
#include "platform/system/SystemMonitorControlCommands.h"

#include <optional>
#include <string>

namespace platform {
namespace {

using MonitorSource = std::function<std::shared_ptr<QLSystemMonitor>()>;
using Action = std::function<std::string(QLSystemMonitor& monitor, const ControlRequest& request, std::string& error)>;

// Gives a value only for exactly one argument spelled "on" or "off" in lower case. "ON", no
// argument, or "on off" all give nullopt, which switched() turns into a usage error.
std::optional<bool> onOff(const ControlRequest& request) {
  if (request.arguments().size() != 1) return std::nullopt;
  const std::string& word = request.arguments().front();
  if (word == "on") return true;
  if (word == "off") return false;
  return std::nullopt;
}

// Registers one text command. The source is copied into the handler, not called here, so the
// monitor is looked up again on each run and need not exist at registration.
void add(ControlCommandRegistry& registry, const MonitorSource& source, std::string name, std::string usage,
         std::string summary, Action action) {
  ControlCommandRegistry::Command command;
  command.name = name;
  command.usage = usage;
  command.summary = std::move(summary);
  command.handler = [source, action = std::move(action), usage](const ControlRequest& request,
                                                                 ControlResponder responder) {
    // The local shared_ptr keeps the monitor alive until the action has returned. An empty source
    // is treated like a source that gives no monitor.
    std::shared_ptr<QLSystemMonitor> monitor = source ? source() : nullptr;
    if (!monitor) {
      responder.fail("the system monitor is not available");
      return;
    }
    std::string error;
    std::string result = action(*monitor, request, error);
    // The error string decides the outcome: once it is non-empty the returned text is dropped. An
    // action may therefore set an error and still return its usual text, as first-unlock does.
    if (!error.empty()) {
      responder.fail(error);
    } else {
      responder.succeed(hvx::Value(std::move(result)));
    }
  };
  registry.add(std::move(command));
}

// A command without arguments.
Action plain(std::function<std::string(QLSystemMonitor&, std::string& error)> body) {
  return [body = std::move(body)](QLSystemMonitor& monitor, const ControlRequest& request, std::string& error) {
    if (!request.arguments().empty()) {
      error = "\"" + request.command() + "\" takes no arguments";
      return std::string();
    }
    return body(monitor, error);
  };
}

// A command taking "on" or "off".
Action switched(std::string usage, std::function<bool(QLSystemMonitor&, bool)> set, std::string onText,
                std::string offText) {
  return [usage = std::move(usage), set = std::move(set), onText = std::move(onText), offText = std::move(offText)](
             QLSystemMonitor& monitor, const ControlRequest& request, std::string& error) {
    std::optional<bool> on = onOff(request);
    if (!on) {
      // A bad argument ends here, before the setter is called, and the reply repeats the usage
      // text given at registration.
      error = "usage: " + usage;
      return std::string();
    }
    const std::string& text = *on ? onText : offText;
    return set(monitor, *on) ? text : "already " + text;
  };
}

}  // namespace

// Each add() call takes the source by reference and copies it into its handler, so it must not be
// moved from while later registrations still need it.
void addSystemMonitorControlCommands(ControlCommandRegistry& registry, MonitorSource source) {
  add(registry, source, "lock", "lock", "lock the device (data-protection lock)",
      plain([](QLSystemMonitor& m, std::string&) { return std::string(m.lock() ? "locked" : "already locked"); }));
  add(registry, source, "unlock", "unlock", "unlock the device (the first unlock since boot too)",
      plain([](QLSystemMonitor& m, std::string&) {
        // Read before unlock(), so that the reply describes the state the unlock started from and
        // can tell the first unlock from a later one.
        const bool first = m.isUnderFirstDataProtectionLock();
        if (!m.unlock()) return std::string("already unlocked");
        return std::string(first ? "unlocked (first unlock since boot)" : "unlocked");
      }));
  add(registry, source, "first-unlock", "first-unlock", "the first unlock since boot",
      plain([](QLSystemMonitor& m, std::string& error) {
        // On failure the success text below is still returned, but the handler made by add() sees
        // the error and sends that instead.
        if (!m.firstUnlock()) error = "not under the first lock since boot (see first-lock)";
        return std::string("unlocked (first unlock since boot)");
      }));
  add(registry, source, "first-lock", "first-lock", "back under the first lock since boot, as after a restart",
      plain([](QLSystemMonitor& m, std::string&) {
        m.returnToFirstLock();
        return std::string("under the first lock since boot");
      }));
  add(registry, source, "sleep", "sleep", "put the device to sleep",
      plain([](QLSystemMonitor& m, std::string&) { return std::string(m.sleep() ? "asleep" : "already asleep"); }));
  add(registry, source, "wake", "wake", "wake the device (also when it is not asleep)",
      plain([](QLSystemMonitor& m, std::string&) {
        // No result is examined, so the reply is "awake" whether or not the device was asleep.
        m.wake();
        return std::string("awake");
      }));
  add(registry, source, "memory-pressure", "memory-pressure on|off", "enter or leave memory pressure",
      switched("memory-pressure on|off", [](QLSystemMonitor& m, bool on) { return m.setUnderMemoryPressure(on); },
               "under memory pressure", "out of memory pressure"));
  add(registry, source, "migration-finished", "migration-finished", "announce a finished data migration",
      plain([](QLSystemMonitor& m, std::string&) {
        m.finishMigration();
        return std::string("migration finished");
      }));
  add(registry, source, "backup", "backup on|off", "start or stop a backup",
      switched("backup on|off", [](QLSystemMonitor& m, bool on) { return m.setBackingUp(on); }, "backing up",
               "not backing up"));
  add(registry, source, "setup", "setup on|off", "setup (restore) done or pending",
      switched("setup on|off", [](QLSystemMonitor& m, bool on) { return m.setSetup(on); }, "set up", "not set up"));
  add(registry, source, "shutting-down", "shutting-down on|off", "whether the system is shutting down",
      switched("shutting-down on|off", [](QLSystemMonitor& m, bool on) { return m.setShuttingDown(on); },
               "shutting down", "not shutting down"));
  add(registry, source, "screen", "screen on|off", "light the screen or turn it dark",
      switched("screen on|off", [](QLSystemMonitor& m, bool on) { return m.setScreenLit(on); }, "screen lit",
               "screen dark"));
  add(registry, source, "fast-user-switched", "fast-user-switched on|off", "whether another user is switched in",
      switched("fast-user-switched on|off", [](QLSystemMonitor& m, bool on) { return m.setFastUserSwitched(on); },
               "fast user switched", "not fast user switched"));

  ControlCommandRegistry::Command state;
  state.name = "system-state";
  state.usage = "system-state";
  state.summary = "print the simulated device state";
  // Repeats the monitor lookup and the null check of add(), since add() can only wrap a string
  // result. The request is not examined, so arguments make no difference.
  state.handler = [source](const ControlRequest&, ControlResponder responder) {
    std::shared_ptr<QLSystemMonitor> monitor = source ? source() : nullptr;
    if (!monitor) {
      responder.fail("the system monitor is not available");
      return;
    }
    responder.succeed(hvx::Value(monitor->state().toDictionary()));
  };
  registry.add(std::move(state));
}

}  // namespace platform
