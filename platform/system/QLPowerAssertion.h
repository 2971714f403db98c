#pragma once

#include <memory>
#include <string>

class QLTimer;

// Keeps the device awake while work that must finish is under way, for at most `timeout`
// seconds. Linux gives an unprivileged daemon no such assertion: this one only logs when it is
// taken, when it lapses and when it is released, so that the holders can be seen in the log
// (docs/formats.md, "Power assertions"). Made and dropped on the main queue; the lapse is a
// main-queue timer.
class QLPowerAssertion {
 public:
  // Takes the assertion "identifier" for `timeout` seconds (0 or less: until released).
  static std::unique_ptr<QLPowerAssertion> initWithIdentifierTimeout(std::string identifier, double timeout);
  // Releases it (logged unless it lapsed already).
  ~QLPowerAssertion();

  QLPowerAssertion(const QLPowerAssertion&) = delete;
  QLPowerAssertion& operator=(const QLPowerAssertion&) = delete;

  const std::string& identifier() const { return identifier_; }
  // True until the time-out has run out.
  bool isHeld() const { return *held_; }

 private:
  QLPowerAssertion(std::string identifier, double timeout);

  std::string identifier_;
  std::shared_ptr<bool> held_;
  std::shared_ptr<QLTimer> lapse_;
};
