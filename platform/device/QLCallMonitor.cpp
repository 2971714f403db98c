/*
 * Keeps the simulated call state and announces its changes on the main queue; the control command
 * sets that state through the shared monitor and words its reply from whether anything changed.
 */
#include "platform/device/QLCallMonitor.h"

#include <string>

#include "platform/instances/Instances.h"
#include "platform/notifications/NotificationCenter.h"
#include "platform/runtime/Queue.h"

std::shared_ptr<QLCallMonitor> QLCallMonitor::sharedInstance() { return hvx::Instances::sharedInstance<QLCallMonitor>(); }

bool QLCallMonitor::setOnCall(bool onCall) {
  // Setting and comparing are one atomic step, so when two threads both turn the state from off to
  // on, one gets false back and posts, and the other gets true and returns here.
  if (onCall_.exchange(onCall) == onCall) return false;
  auto post = [] { platform::NotificationCenter::defaultCenter().postNotificationName(QLCallMonitorCallStatusChanged); };
  // On the main queue the post happens before setOnCall returns; from another thread it is queued,
  // so the caller may carry on before observers hear of the change.
  if (platform::Queue::main().isCurrent()) {
    post();
  } else {
    platform::Queue::main().async(post);
  }
  return true;
}

namespace platform {

void addCallMonitorControlCommands(ControlCommandRegistry& registry) {
  ControlCommandRegistry::Command command;
  command.name = "phone-call";
  command.usage = "phone-call on|off";
  command.summary = "start or end a simulated phone call";
  command.handler = [](const ControlRequest& request, ControlResponder responder) {
    const std::vector<std::string>& arguments = request.arguments();
    // The match is exact, so "ON" or an extra word gets the usage reply and leaves the state
    // alone.
    if (arguments.size() != 1 || (arguments[0] != "on" && arguments[0] != "off")) {
      responder.fail("usage: phone-call on|off");
      return;
    }
    std::shared_ptr<QLCallMonitor> monitor = QLCallMonitor::sharedInstance();
    if (!monitor) {
      responder.fail("the call monitor is not available");
      return;
    }
    const bool on = arguments[0] == "on";
    const bool changed = monitor->setOnCall(on);
    responder.succeed(hvx::Value(std::string(on ? "on a call" : "off a call") + (changed ? "" : " (unchanged)")));
  };
  registry.add(std::move(command));
}

}  // namespace platform
