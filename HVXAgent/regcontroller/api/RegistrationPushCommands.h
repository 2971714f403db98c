#pragma once

#include <cstdint>
#include <memory>
#include <set>

#include "platform/instances/SharedInstance.h"
#include "platform/value/ValueDictionary.h"

class HVXRegistrationPushHandler;

namespace hvx::regcontroller {

// The commands of the directory server's registration pushes: the numbers a registration push
// handler listens for, and what each one does to the handler's listeners (docs/formats.md,
// "Registration pushes"). halvixd installs the table (hvx::Instances); without one a handler
// listens for no command and ignores every push. Main queue.
class RegistrationPushCommands : public hvx::SharedInstance<RegistrationPushCommands> {
 public:
  virtual ~RegistrationPushCommands() = default;

  // The command numbers the table knows.
  virtual std::set<int64_t> commands() const = 0;

  // Runs the command of one push dictionary (its integer "c") on the listeners of `handler`.
  // True when the table knows the command; false, and no listener called, otherwise.
  virtual bool handlePushForHandler(const hvx::ValueDictionary& push,
                                    const std::shared_ptr<HVXRegistrationPushHandler>& handler) const = 0;
};

}  // namespace hvx::regcontroller
