#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>

class HVXPushHandlerDelegate;

// One call made on the recording push handler, as it was made.
struct HVXPushHandlerCall {
  enum class Kind {
    setShouldWaitToSetTopics,
    addListener,
    setTopics,
    setCommands,
    removeListener,
    configureAsTarvoNotificationCenterObserver,
  };

  Kind kind = Kind::addListener;
  const HVXPushHandlerDelegate* listener = nullptr;  // the listener named; compare only, never call
  std::set<std::string> topics;                      // addListener, setTopics
  std::set<int64_t> commands;                        // addListener, setCommands
  std::string queueName;                             // addListener
  bool flag = false;                                 // setShouldWaitToSetTopics
  std::string bundleIdentifier;                      // configureAsTarvoNotificationCenterObserver
};
