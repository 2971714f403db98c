/*
 * Takes two recorded devices, A and B, through a fixed sequence of radio steps and checks after
 * each one what both were told. The runner joins the devices through the backend, then for each
 * step performs the action, turns the engine until enough events have arrived and any extra
 * condition holds, and compares. The steps share one run object and build on each other: pipe
 * bytes need the link of an earlier step, and the rediscovery needs the scan and the
 * advertisement. So their order matters, and a step that times out ends the script.
 */
#pragma once

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/radio/client/RadioDeviceClient.h"
#include "platform/radio/services/RadioServices.h"
#include "platform/radio/wire/RadioMessages.h"
#include "platform/runtime/Queue.h"
#include "platform/runtime/TestEngine.h"
#include "tests/platform/radio/client/RadioEventRecorder.h"

// One script of two devices on a radio, as a table of steps, that runs against any radio: the
// fake air of unit tests and a started hvx-radiod give the same events, step by step.

namespace hvx::test {

inline const std::string kRadioScriptA = "0A0A0A0A-0000-4000-8000-00000000000A";
inline const std::string kRadioScriptB = "0B0B0B0B-0000-4000-8000-00000000000B";
// No device joins under this identifier, so a connection to it has to fail with error 2.
inline const std::string kRadioScriptAbsent = "0C0C0C0C-0000-4000-8000-00000000000C";
inline const std::string kRadioScriptEndpoint = "com.vexlo.hvx";

// What a script needs of a radio besides its devices: what hvx-radiod's admin interface does.
class RadioScriptBackend {
 public:
  virtual ~RadioScriptBackend() = default;
  virtual std::shared_ptr<platform::RadioServices> join(const std::string& identifier) = 0;
  // The script passes "le" as the radio. A result of false means the change was not made and fails
  // the step that asked for it.
  virtual bool setPower(const std::string& device, const std::string& radio, bool on) = 0;
  virtual bool setHostState(const std::string& device, platform::radio::RadioHostState state) = 0;
  // No value means that the radio has no requirements for this pair yet; the step that asks then
  // keeps waiting.
  virtual std::optional<platform::radio::PipeLinkRequirements> linkRequirements(const std::string& device,
                                                                                const std::string& peer) = 0;
  // The radio goes away under both devices; it comes back empty, as a restarted simulator.
  virtual void goAway() = 0;
  virtual bool comeBack() = 0;
};

// Filled by position in runRadioScript(), so a new field must be added there in the same place.
// The devices are declared after their radios and are therefore destroyed before them.
struct RadioScriptRun {
  RadioScriptBackend& backend;
  platform::TestEngine& engine;
  std::shared_ptr<platform::RadioServices> radioA, radioB;
  std::unique_ptr<RecordedRadioDevice> a, b;
  // Kept between polls, because one read may bring only part of the text: "to-" now and "b" on the
  // next try.
  std::string receivedByA, receivedByB;  // pipe bytes read so far
};

struct RadioScriptStep {
  std::string what;
  // Null for the first step, since joining has already happened by the time the table runs.
  std::function<void(RadioScriptRun&)> act;
  // The sizes matter as much as the texts: the runner waits until this many new events have come.
  std::vector<std::string> a, b;                 // the events each device then sees, in any order
  // Called again and again until it gives true, so it must cope with a result that is not there
  // yet.
  std::function<bool(RadioScriptRun&)> until;    // and what else must then hold (may be empty)
};

// The text must be a valid UUID, because the result is dereferenced without a check. The script
// passes its own constants.
inline platform::RadioUUID radioScriptUUID(const std::string& text) { return *platform::RadioUUID::fromString(text); }

inline hvx::Data radioScriptBytes(const std::string& text) { return hvx::Data(text.begin(), text.end()); }

// Writes `text` into the first pipe of `from` and reads what `to`'s first pipe got so far.
inline bool radioScriptPipeWrite(const RecordedRadioDevice& from, const std::string& text) {
  if (from.pipeDelegate->pipes.empty()) return false;
  // Does not wait when the socket is full, as that would block the thread that runs the engine.
  // MSG_NOSIGNAL turns a write to a closed pipe into an error in place of a signal that would end
  // the test program.
  const ssize_t sent = ::send(from.pipeDelegate->pipes.front()->outputStreamDescriptor(), text.data(), text.size(),
                              MSG_DONTWAIT | MSG_NOSIGNAL);
  // A partial write counts as a failure too, since the other side would wait for the rest in vain.
  return sent == static_cast<ssize_t>(text.size());
}

inline void radioScriptPipeRead(const RecordedRadioDevice& to, std::string& into) {
  if (to.pipeDelegate->pipes.empty()) return;
  char buffer[256];
  // Reads from the descriptor that is named for output: it is a socket and carries both
  // directions.
  const ssize_t got = ::recv(to.pipeDelegate->pipes.front()->outputStreamDescriptor(), buffer, sizeof buffer, MSG_DONTWAIT);
  // Zero, for a closed pipe, and -1, for nothing to read yet, both leave the text as it was, so
  // polling can go on.
  if (got > 0) into.append(buffer, static_cast<size_t>(got));
}

// The two radios count their states differently. LE reports 3 for on and 2 for off, while the
// central and the pipes report 5 for on and 4 for off.
inline std::vector<RadioScriptStep> radioScriptSteps() {
  using platform::radio::RadioHostState;
  const std::string connected = std::string("le.connected ");
  return {
      {"both devices join; their radios are on", nullptr,
       {"le.state 3", "central.state 5", "pipes.state 5"},
       {"le.state 3", "central.state 5", "pipes.state 5"}, nullptr},
      {"A connects to B over LE: both sides see it",
       [](RadioScriptRun& r) { r.a->velith->connectToPeer(radioScriptUUID(kRadioScriptB)); },
       {"le.connected B"}, {"le.connected A"}, nullptr},
      {"a peer that is not there fails",
       [](RadioScriptRun& r) { r.a->velith->connectToPeer(radioScriptUUID(kRadioScriptAbsent)); },
       {"le.connected C error 2"}, {}, nullptr},
      {"a datagram from A to B completes at A and arrives at B",
       [](RadioScriptRun& r) { r.a->velith->sendDataToPeer(radioScriptBytes("ping"), radioScriptUUID(kRadioScriptB)); },
       {"le.sent B ping"}, {"le.received A ping"}, nullptr},
      {"and one from B to A",
       [](RadioScriptRun& r) { r.b->velith->sendDataToPeer(radioScriptBytes("pong"), radioScriptUUID(kRadioScriptA)); },
       {"le.received B pong"}, {"le.sent A pong"}, nullptr},
      {"B advertises type 1",
       [](RadioScriptRun& r) { r.b->velith->startAdvertisingOfTypeWithData(1, radioScriptBytes("beacon")); },
       {}, {"le.advertising 1"}, nullptr},
      {"A scans for type 1 and discovers B",
       [](RadioScriptRun& r) {
         // Scans with duplicates off, so B is expected once here and again after its LE radio has
         // been off and on.
         r.a->velith->startScanningForTypeWithDataMaskPeersBoostedScanDuplicates(1, {}, std::nullopt, std::nullopt,
                                                                                 true, false);
       },
       {"le.scanning 1", "le.discovered 1 beacon B"}, {}, nullptr},
      {"both register the pipe endpoint",
       [](RadioScriptRun& r) {
         // A names a transport and B leaves it out; both ways of registering must give the same
         // event.
         r.a->pipes->registerEndpointTypePriorityTransport(kRadioScriptEndpoint, 1, 1,
                                                           platform::BluetoothPipeTransport::kernelChannel);
         r.b->pipes->registerEndpointTypePriority(kRadioScriptEndpoint, 1, 1);
       },
       {"pipes.registered com.vexlo.hvx"}, {"pipes.registered com.vexlo.hvx"}, nullptr},
      {"A connects B's peripheral: the link opens a pipe on both sides, each told the other's host state",
       [](RadioScriptRun& r) {
         const auto found = r.a->central->retrievePeripheralsWithIdentifiers({radioScriptUUID(kRadioScriptB)});
         // A failed assertion leaves only this function. The connection is then not asked for, and
         // the step fails once more when its events do not come.
         ASSERT_EQ(found.size(), 1u);
         r.a->central->connectPeripheral(found.front());
       },
       {"central.connected B", "pipes.connected com.vexlo.hvx B", "pipes.host B 2"},
       {"pipes.connected com.vexlo.hvx A", "pipes.host A 2"}, nullptr},
      {"bytes go from A to B on the pipe",
       [](RadioScriptRun& r) { EXPECT_TRUE(radioScriptPipeWrite(*r.a, "to-b")); },
       {}, {},
       [](RadioScriptRun& r) {
         radioScriptPipeRead(*r.b, r.receivedByB);
         return r.receivedByB == "to-b";
       }},
      {"and from B to A",
       [](RadioScriptRun& r) { EXPECT_TRUE(radioScriptPipeWrite(*r.b, "to-a")); },
       {}, {},
       [](RadioScriptRun& r) {
         radioScriptPipeRead(*r.a, r.receivedByA);
         return r.receivedByA == "to-a";
       }},
      {"B's host falls asleep and wakes: A's pipe peer reports both",
       [](RadioScriptRun& r) {
         // Two changes with no pause between them: both must be reported, 1 for asleep and 2 for
         // awake, and not just the final state.
         EXPECT_TRUE(r.backend.setHostState(kRadioScriptB, RadioHostState::asleep));
         EXPECT_TRUE(r.backend.setHostState(kRadioScriptB, RadioHostState::awake));
       },
       {"pipes.host B 1", "pipes.host B 2"}, {}, nullptr},
      {"A's link requirements for B reach the radio",
       [](RadioScriptRun& r) {
         // Gives no event on either device, so the step asks the backend what the radio has noted.
         r.a->pipes->setLinkRequirementsForPeerPacketsPerSecondInputBytesPerSecondOutputBytesPerSecond(kRadioScriptB,
                                                                                                      200, 1000, 2000);
       },
       {}, {},
       [](RadioScriptRun& r) {
         const auto requirements = r.backend.linkRequirements(kRadioScriptA, kRadioScriptB);
         return requirements && requirements->packetsPerSecond == 200 && requirements->inputBytesPerSecond == 1000 &&
                requirements->outputBytesPerSecond == 2000;
       }},
      {"B's LE radio powers off: the connection ends on both sides, B reports PoweredOff",
       [](RadioScriptRun& r) { EXPECT_TRUE(r.backend.setPower(kRadioScriptB, "le", false)); },
       {"le.disconnected B error 4"}, {"le.disconnected A error 4", "le.state 2"}, nullptr},
      {"a datagram to B now fails",
       [](RadioScriptRun& r) { r.a->velith->sendDataToPeer(radioScriptBytes("late"), radioScriptUUID(kRadioScriptB)); },
       {"le.sent B late error 3"}, {}, nullptr},
      {"B's LE radio comes back: B is discovered again",
       [](RadioScriptRun& r) { EXPECT_TRUE(r.backend.setPower(kRadioScriptB, "le", true)); },
       {"le.discovered 1 beacon B"}, {"le.state 3"}, nullptr},
      {"the radio goes away: both report it off, and the open pipe ends",
       [](RadioScriptRun& r) { r.backend.goAway(); },
       {"le.state 2", "central.state 4", "pipes.state 4", "pipes.disconnected com.vexlo.hvx B error 5"},
       {"le.state 2", "central.state 4", "pipes.state 4", "pipes.disconnected com.vexlo.hvx A error 5"}, nullptr},
      // The first attempt, at once, found nothing; the second comes 1 s later.
      {"the radio comes back: both join it again, report it on and hold again what they held",
       [](RadioScriptRun& r) {
         EXPECT_TRUE(r.backend.comeBack());
         // The retry follows the engine's clock, which this moves on; the radio has to be back
         // before that. Registrations, the scan and the advertisement are taken up again, but the
         // step expects no connection and no pipe to return.
         r.engine.advance(platform::RadioDeviceClient::kReconnectFirstDelaySeconds);
       },
       {"le.state 3", "central.state 5", "pipes.state 5", "pipes.registered com.vexlo.hvx", "le.scanning 1",
        "le.discovered 1 beacon B"},
       {"le.state 3", "central.state 5", "pipes.state 5", "pipes.registered com.vexlo.hvx", "le.advertising 1"}, nullptr},
  };
}

// Runs the script, waiting up to `waitSeconds` (real time) for each step.
inline void runRadioScript(RadioScriptBackend& backend, platform::TestEngine& engine, double waitSeconds) {
  const std::map<std::string, std::string> names{
      {kRadioScriptA, "A"}, {kRadioScriptB, "B"}, {kRadioScriptAbsent, "C"}};
  RadioScriptRun run{backend, engine, backend.join(kRadioScriptA), backend.join(kRadioScriptB), nullptr, nullptr, {}, {}};
  // Each device has a serial queue of its own, so that a callback on the wrong one shows up in the
  // count checked at the end.
  run.a = std::make_unique<RecordedRadioDevice>(run.radioA, platform::Queue::serial("radio.script.A"), names);
  run.b = std::make_unique<RecordedRadioDevice>(run.radioB, platform::Queue::serial("radio.script.B"), names);
  // How many events earlier steps have used up. The first step takes three of A's, so the second
  // waits until A has four and compares the one at index 3.
  size_t seenA = 0;
  size_t seenB = 0;
  for (const RadioScriptStep& step : radioScriptSteps()) {
    SCOPED_TRACE(step.what);
    if (step.act) step.act(run);
    const bool arrived = engine.runUntil(
        [&] {
          // At least as many, not exactly: a surplus event does not stall the wait but shows up in
          // a later comparison or in the final count. The extra condition is asked only when the
          // events are there.
          return run.a->log->events.size() >= seenA + step.a.size() && run.b->log->events.size() >= seenB + step.b.size() &&
                 (!step.until || step.until(run));
        },
        waitSeconds);
    EXPECT_TRUE(arrived);
    // Both ends are cut to the size of the log, because a step that timed out may have too few
    // events. From 3, a count of 2 and a size of 4 give one event, and the comparison then shows
    // what is lacking.
    const auto slice = [](const std::vector<std::string>& events, size_t from, size_t count) {
      std::vector<std::string> part(events.begin() + static_cast<std::ptrdiff_t>(std::min(from, events.size())),
                                    events.begin() + static_cast<std::ptrdiff_t>(std::min(from + count, events.size())));
      // Sorted like the wanted list, since the order within a step is not part of the script.
      std::sort(part.begin(), part.end());
      return part;
    };
    std::vector<std::string> wantA = step.a;
    std::vector<std::string> wantB = step.b;
    std::sort(wantA.begin(), wantA.end());
    std::sort(wantB.begin(), wantB.end());
    EXPECT_EQ(slice(run.a->log->events, seenA, step.a.size()), wantA);
    EXPECT_EQ(slice(run.b->log->events, seenB, step.b.size()), wantB);
    seenA += step.a.size();
    seenB += step.b.size();
    if (!arrived) break;
  }
  // Nothing more than the script's events, and every one on its device's queue.
  engine.runReady();
  EXPECT_EQ(run.a->log->events.size(), seenA);
  EXPECT_EQ(run.b->log->events.size(), seenB);
  EXPECT_EQ(run.a->log->offQueue, 0);
  EXPECT_EQ(run.b->log->offQueue, 0);
}

}  // namespace hvx::test
