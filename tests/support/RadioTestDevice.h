#pragma once

#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "platform/base/UniqueFd.h"
#include "platform/radio/wire/RadioMessageReader.h"
#include "platform/radio/wire/RadioMessages.h"
#include "platform/radio/wire/RadioWireSocket.h"

namespace hvx::test {

struct RadioWaitBudget;

// A raw device on hvx-radiod's socket, speaking the wire library directly: what a test makes to
// play one side of a radio. Every wait is bounded (kWaitSeconds by default) and ends as soon
// as the message it waits for arrives; messages it does not wait for stay in its inbox, in
// order, for a later wait.
class RadioTestDevice {
 public:
  static constexpr double kWaitSeconds = 10;

  struct Received {
    platform::radio::RadioMessage message;
    hvx::UniqueFd descriptor;  // with PipeConnected
  };

  // Connects to `socket` and says hello as `identifier`. Null with `error` when the connection
  // fails or the hello is not accepted (its answer's reason in `error`).
  static std::unique_ptr<RadioTestDevice> connect(const std::filesystem::path& socket, const std::string& identifier,
                                                  std::string* error);
  // Connects without saying hello (for tests of what comes before it). Null when it fails.
  static std::unique_ptr<RadioTestDevice> connectRaw(const std::filesystem::path& socket);

  const std::string& identifier() const { return identifier_; }
  int fd() const { return fd_.get(); }

  // Sends a message (waiting, bounded, until the socket takes all of it). False when it failed.
  bool send(const platform::radio::RadioMessage& message);
  bool sendBytes(const hvx::Data& bytes);

  // The first message of kind T (that `match` accepts) from the inbox or, waiting, the socket;
  // none after `seconds` or when the connection ended first.
  template <class T>
  std::optional<T> waitFor(std::function<bool(const T&)> match = {}, double seconds = kWaitSeconds) {
    std::optional<Received> got = waitForMessage(
        [&](const platform::radio::RadioMessage& m) {
          const T* typed = std::get_if<T>(&m);
          return typed && (!match || match(*typed));
        },
        seconds);
    if (!got) return std::nullopt;
    return std::get<T>(std::move(got->message));
  }
  std::optional<Received> waitForMessage(const std::function<bool(const platform::radio::RadioMessage&)>& match,
                                         double seconds = kWaitSeconds);
  // Whether the inbox (without reading more) holds a message that `match` accepts.
  bool holds(const std::function<bool(const platform::radio::RadioMessage&)>& match) const;
  // True once the simulator closed the connection (waits up to `seconds` for it).
  bool waitForEnd(double seconds = kWaitSeconds);

 private:
  RadioTestDevice() = default;
  // Reads once (waiting within `budget`); false when nothing more can come.
  bool readSome(RadioWaitBudget& budget);

  hvx::UniqueFd fd_;
  std::string identifier_;
  platform::radio::RadioMessageReader reader_{true};
  std::deque<Received> inbox_;
  bool ended_ = false;
};

// Writes all of `bytes` to a pipe end (waiting, bounded, while it is full); false when it fails.
bool writeAllToPipe(int fd, const hvx::Data& bytes, double seconds = RadioTestDevice::kWaitSeconds);
// Reads exactly `count` bytes from a pipe end; none when it ends or `seconds` pass first.
std::optional<hvx::Data> readFromPipe(int fd, size_t count, double seconds = RadioTestDevice::kWaitSeconds);
// True once the pipe end reads end of stream (or an error) within `seconds`.
bool pipeEnds(int fd, double seconds = RadioTestDevice::kWaitSeconds);

}  // namespace hvx::test
