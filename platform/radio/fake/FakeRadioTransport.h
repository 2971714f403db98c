#pragma once

#include <memory>
#include <string>

#include "platform/radio/client/RadioTransport.h"

namespace platform {

class FakeRadioAir;

// A device's end of a FakeRadioAir: what the device sends goes to the air at once; what the air
// answers is posted to the device's queue in order. (Internal to platform/radio/fake.)
class FakeRadioTransport final : public RadioTransport, public std::enable_shared_from_this<FakeRadioTransport> {
 public:
  explicit FakeRadioTransport(std::weak_ptr<FakeRadioAir> air) : air_(std::move(air)) {}
  ~FakeRadioTransport() override;

  bool start(Queue queue, Handlers handlers, std::string* error) override;
  void send(const radio::RadioMessage& message) override;
  void close() override;

  // From the air: posts one message, or the end, to the device's queue.
  void deliver(radio::RadioMessage message, hvx::UniqueFd descriptor);
  void endFromAir(const std::string& reason);
  const std::string& identifier() const { return identifier_; }
  void setIdentifier(std::string identifier) { identifier_ = std::move(identifier); }

 private:
  struct Shared {
    Handlers handlers;
    bool closed = false;
  };
  std::weak_ptr<FakeRadioAir> air_;
  Queue queue_;
  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
  std::string identifier_;  // set by the air at hello
};

}  // namespace platform
