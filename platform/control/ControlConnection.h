#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/base/UniqueFd.h"
#include "platform/control/ControlCommandRegistry.h"
#include "platform/control/ControlFrameDecoder.h"
#include "platform/runtime/ReadSource.h"

namespace platform {

// One accepted client of the control socket, on the main queue: reads frames, runs one request
// at a time through the registry (reading pauses until its reply is out, so replies keep the
// requests' order and a client cannot pile up work), and writes the replies. A malformed frame
// or a body that is not a property-list dictionary closes the connection; a dictionary that is
// not a valid request is answered with an error and the connection kept. A connection that
// reads and writes nothing for `idleTimeoutSeconds`, while no request of it is being answered,
// is closed. So is one that has sent part of a frame and not the rest within
// `frameTimeLimitSeconds` of the frame's first byte (counted while the frame is the client's to
// send, not while an earlier request is being answered), however steadily its bytes come.
class ControlConnection : public std::enable_shared_from_this<ControlConnection> {
 public:
  ControlConnection(hvx::UniqueFd fd, std::shared_ptr<const ControlCommandRegistry> registry,
                    std::function<void()> onClosed, double idleTimeoutSeconds, double frameTimeLimitSeconds);
  ~ControlConnection();
  ControlConnection(const ControlConnection&) = delete;
  ControlConnection& operator=(const ControlConnection&) = delete;

  // Starts reading. Success: true. Failure: false with a reason. Main queue.
  bool start(std::string* error);

  // Starts as a refusal: answers with an error reply saying `reason`, whatever the client
  // sends (which is read and dropped), and closes once the client has finished sending or
  // after the idle time-out. Success: true. Failure: false with a reason. Main queue.
  bool startRefusing(const std::string& reason, std::string* error);

  // Stops and closes; the close callback runs once. Main queue.
  void close();

 private:
  void readAvailable();
  void noteActivity();
  // Makes sure a check runs by `deadline` (monotonic seconds); an earlier one stays.
  void armCheckBy(double deadline);
  void checkTimeLimits();
  // When the connection runs out of time unless something happens first (monotonic seconds).
  double deadline() const;
  // Starts or stops the clock of an unfinished frame once the frames held have been handled.
  void noteUnfinishedFrame();
  void processFrames();
  void handleFrame(const hvx::Data& body);
  void deliver(ControlReply reply);
  void flush();
  ControlResponder makeResponder();

  hvx::UniqueFd fd_;
  std::shared_ptr<const ControlCommandRegistry> registry_;
  std::function<void()> onClosed_;
  std::unique_ptr<ReadSource> source_;
  ControlFrameDecoder decoder_;
  hvx::Data outbound_;
  size_t outboundSent_ = 0;
  bool awaitingReply_ = false;
  bool processing_ = false;
  bool peerFinished_ = false;
  bool closed_ = false;
  bool refusing_ = false;
  const double idleTimeoutSeconds_;
  const double frameTimeLimitSeconds_;
  double lastActivity_ = 0;                 // monotonic seconds
  std::optional<double> frameStartedAt_;    // monotonic seconds, while part of a frame is the client's to send
  std::optional<double> checkArmedFor_;     // when the armed check runs
  uint64_t checkGeneration_ = 0;            // a check armed before the latest one does nothing
};

}  // namespace platform
