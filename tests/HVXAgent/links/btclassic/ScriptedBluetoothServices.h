/*
 * Lets a test play the Bluetooth radio for the code that uses it. The code under test asks the
 * radio for its central and pipe services, and what it then asks of those services is only
 * appended to public vectors for the test to read. Nothing is answered by itself: the test calls a
 * report method, which posts a block to the service's queue, and the block calls the delegate. So
 * a report reaches the delegate only once that queue runs, and a service must have been made
 * before the test can fetch it from the radio.
 */
#pragma once

// Bluetooth central and pipe services that a test scripts: they record what they are asked and
// report what the test tells them, on the queue they were made with, as the radio's do.

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/radio/services/RadioServices.h"
#include "platform/runtime/Clock.h"

namespace hvx::bt_link_test {

// Must be owned by a shared_ptr, as the radio's factory does it: post() takes a weak pointer to
// the service, and without an owner that pointer is empty and each report is silently dropped.
class ScriptedCentralService final : public platform::BluetoothCentralService,
                                     public std::enable_shared_from_this<ScriptedCentralService> {
 public:
  ScriptedCentralService(std::weak_ptr<platform::BluetoothCentralServiceDelegate> delegate, platform::Queue queue)
      : delegate_(std::move(delegate)), queue_(std::move(queue)) {}

  int64_t state() const override { return state_; }
  std::vector<std::shared_ptr<platform::BluetoothPeripheral>> retrievePeripheralsWithIdentifiers(
      const std::vector<platform::RadioUUID>& identifiers) override {
    std::vector<std::shared_ptr<platform::BluetoothPeripheral>> found;
    for (const platform::RadioUUID& id : identifiers) {
      // The match is on the exact text of the identifier, so `known` has to hold the spelling that
      // string() gives. Unknown identifiers are left out, and the result keeps the order of the
      // request.
      if (known.count(id.string())) found.push_back(std::make_shared<platform::BluetoothPeripheral>(id));
    }
    return found;
  }
  void connectPeripheral(const std::shared_ptr<platform::BluetoothPeripheral>& peripheral) override {
    connects.push_back(peripheral->identifier().string());
    // Pushed together with the identifier, so connectTimes[i] belongs to connects[i]; the
    // difference of two entries gives the delay between attempts.
    connectTimes.push_back(platform::Clock::monotonicNow());
  }
  void cancelPeripheralConnection(const std::shared_ptr<platform::BluetoothPeripheral>& peripheral) override {
    cancels.push_back(peripheral->identifier().string());
  }
  void invalidate() override { invalidated = true; }

  // ---- what the test reports ----
  void reportState(int64_t state) {
    // Changes at once, while the delegate hears of it later. Two reports made before the queue
    // runs give two delegate calls, and both of them read the second state.
    state_ = state;
    post([](platform::BluetoothCentralServiceDelegate& d, ScriptedCentralService& self) {
      d.centralManagerDidUpdateState(self);
    });
  }
  void reportFailed(const std::string& peripheral) {
    post([peripheral](platform::BluetoothCentralServiceDelegate& d, ScriptedCentralService& self) {
      // The text must parse as a UUID, since the result is dereferenced unchecked. The peripheral
      // is a new object, so a delegate can match it to an earlier one by identifier but not by
      // pointer.
      d.centralManagerDidFailToConnectPeripheralError(
          self, std::make_shared<platform::BluetoothPeripheral>(*platform::RadioUUID::fromString(peripheral)),
          std::nullopt);
    });
  }
  void reportDisconnected(const std::string& peripheral) {
    post([peripheral](platform::BluetoothCentralServiceDelegate& d, ScriptedCentralService& self) {
      d.centralManagerDidDisconnectPeripheralError(
          self, std::make_shared<platform::BluetoothPeripheral>(*platform::RadioUUID::fromString(peripheral)),
          std::nullopt);
    });
  }

  std::set<std::string> known;  // identifiers it can retrieve
  std::vector<std::string> connects;
  std::vector<double> connectTimes;
  std::vector<std::string> cancels;
  bool invalidated = false;

 private:
  template <class F>
  void post(F call) {
    queue_.async([weak = weak_from_this(), call] {
      const auto self = weak.lock();
      // Checked when the block runs, not when it is posted: a report still queued when the service
      // is invalidated never reaches the delegate.
      if (!self || self->invalidated) return;
      if (const auto d = self->delegate_.lock()) call(*d, *self);
    });
  }
  std::weak_ptr<platform::BluetoothCentralServiceDelegate> delegate_;
  platform::Queue queue_;
  int64_t state_ = platform::kBluetoothStateUnknown;
};

class ScriptedPipeService final : public platform::BluetoothPipeService,
                                  public std::enable_shared_from_this<ScriptedPipeService> {
 public:
  struct Registration {
    std::string endpoint;
    // Empty when the endpoint was registered through the call that names no transport, which lets
    // a test tell the two calls apart.
    std::optional<platform::BluetoothPipeTransport> transport;
  };
  struct Requirements {
    std::string peer;
    uint32_t packets, input, output;
  };

  ScriptedPipeService(std::weak_ptr<platform::BluetoothPipeServiceDelegate> delegate, platform::Queue queue)
      : delegate_(std::move(delegate)), queue_(std::move(queue)) {}

  int64_t state() const override { return state_; }
  void registerEndpointTypePriorityTransport(const std::string& endpoint, int64_t, int64_t,
                                             platform::BluetoothPipeTransport transport) override {
    registrations.push_back({endpoint, transport});
  }
  void registerEndpointTypePriority(const std::string& endpoint, int64_t, int64_t) override {
    // The type and priority are not kept by either registration call, so a test can't check them
    // here.
    registrations.push_back({endpoint, std::nullopt});
  }
  void unregisterEndpoint(const std::string& endpoint) override { unregistrations.push_back(endpoint); }
  void setLinkRequirementsForPeerPacketsPerSecondInputBytesPerSecondOutputBytesPerSecond(const std::string& peer,
                                                                                         uint32_t packets,
                                                                                         uint32_t input,
                                                                                         uint32_t output) override {
    requirements.push_back({peer, packets, input, output});
  }
  void invalidate() override { invalidated = true; }

  // ---- what the test reports ----
  void reportState(int64_t state) {
    state_ = state;
    post([](platform::BluetoothPipeServiceDelegate& d, ScriptedPipeService& self) {
      d.pipeManagerDidUpdateState(self);
    });
  }
  void reportRegistered(const std::string& endpoint = "com.vexlo.hvx") {
    post([endpoint](platform::BluetoothPipeServiceDelegate& d, ScriptedPipeService& self) {
      d.pipeManagerDidRegisterEndpointError(self, endpoint, std::nullopt);
    });
  }
  void reportUnregistered(const std::string& endpoint = "com.vexlo.hvx") {
    post([endpoint](platform::BluetoothPipeServiceDelegate& d, ScriptedPipeService& self) {
      d.pipeManagerDidUnregisterEndpoint(self, endpoint);
    });
  }
  void reportPipe(std::shared_ptr<platform::BluetoothPipe> pipe) {
    // The block holds a shared pointer to the pipe, which keeps it alive until the queue has run,
    // even if the test lets go of its own.
    post([pipe](platform::BluetoothPipeServiceDelegate& d, ScriptedPipeService& self) {
      d.pipeManagerDidConnectPipe(self, pipe);
    });
  }
  void reportPipeGone(std::shared_ptr<platform::BluetoothPipe> pipe) {
    post([pipe](platform::BluetoothPipeServiceDelegate& d, ScriptedPipeService& self) {
      d.pipeManagerDidDisconnectPipeError(self, pipe, std::nullopt);
    });
  }

  std::vector<Registration> registrations;
  std::vector<std::string> unregistrations;
  std::vector<Requirements> requirements;
  bool invalidated = false;

 private:
  template <class F>
  void post(F call) {
    queue_.async([weak = weak_from_this(), call] {
      const auto self = weak.lock();
      // As in the central service, invalidation also silences the reports already queued.
      if (!self || self->invalidated) return;
      if (const auto d = self->delegate_.lock()) call(*d, *self);
    });
  }
  std::weak_ptr<platform::BluetoothPipeServiceDelegate> delegate_;
  platform::Queue queue_;
  int64_t state_ = platform::kBluetoothStateUnknown;
};

// A radio that makes scripted services and keeps each one made, newest last.
class ScriptedBluetoothRadio final : public platform::RadioServices {
 public:
  std::shared_ptr<RZVelith> makeVelith(std::weak_ptr<RZVelithDelegate> delegate, platform::Queue queue) override {
    return platform::makeUnsupportedVelith(std::move(delegate), std::move(queue));
  }
  std::shared_ptr<platform::BluetoothCentralService> makeCentralService(
      std::weak_ptr<platform::BluetoothCentralServiceDelegate> delegate, platform::Queue queue) override {
    centrals.push_back(std::make_shared<ScriptedCentralService>(std::move(delegate), std::move(queue)));
    // This is a copy, so identifiers added to the radio later reach only centrals made after that.
    // To change an existing one, set `known` on the central itself.
    centrals.back()->known = known;
    return centrals.back();
  }
  std::shared_ptr<platform::BluetoothPipeService> makePipeService(
      std::weak_ptr<platform::BluetoothPipeServiceDelegate> delegate, platform::Queue queue) override {
    pipes.push_back(std::make_shared<ScriptedPipeService>(std::move(delegate), std::move(queue)));
    return pipes.back();
  }
  // Gives the newest one, so after the code under test has made a second service the earlier ones
  // are reached through the vector. At least one must exist, as back() on an empty vector is
  // undefined; the same holds for pipeService().
  ScriptedCentralService& central() { return *centrals.back(); }
  ScriptedPipeService& pipeService() { return *pipes.back(); }

  std::set<std::string> known;  // what the centrals it makes can retrieve
  // Shared ownership keeps the records readable after the code under test has dropped its service.
  std::vector<std::shared_ptr<ScriptedCentralService>> centrals;
  std::vector<std::shared_ptr<ScriptedPipeService>> pipes;
};

}  // namespace hvx::bt_link_test
