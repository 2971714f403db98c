#pragma once

#include <functional>
#include <memory>

#include "platform/control/ControlCommandRegistry.h"
#include "platform/telephony/TelephonySimulator.h"

namespace platform {

// Adds "telephony" to a control-socket registry, which scripts the telephony simulator:
//   telephony state                 the simulator's state (TelephonySimulator::state)
//   telephony answer MODE           how the next requests are answered (telephonyAnswerNames)
//   telephony restart               the telephony daemon restarts (ready notification)
//   telephony signal GRADE          the signal grade, 0 to 5
//   telephony number NUMBER|none    the SIM's number changes
//   telephony data TECHNOLOGY|none [INDICATOR|none [MTU]]
//                                   the cellular data path changes (the data-status notification)
// `simulator` is asked when the command runs (by default the shared telephony service, when it
// is the simulator); without one the command fails. True when added. Any thread; the command
// runs on the main queue.
bool addTelephonyControlCommands(ControlCommandRegistry& registry,
                                 std::function<std::shared_ptr<TelephonySimulator>()> simulator = {});

}  // namespace platform
