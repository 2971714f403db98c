#pragma once

#include <functional>
#include <memory>

class HVXLinkManager;

namespace hvx::sessions {

// Installs the real-time session controller as the program's factory, in place of the inert
// one; `linkManagers` gives each new session the link manager its datagrams go to (none
// without it). Any thread.
void installSessionControllerFactory(std::function<std::shared_ptr<::HVXLinkManager>()> linkManagers = {});

}  // namespace hvx::sessions
