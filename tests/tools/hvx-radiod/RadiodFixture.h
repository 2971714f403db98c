#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>

#include "tests/support/RadioServerProcess.h"
#include "tests/support/RadioTestDevice.h"

namespace hvx::test::radiod {

// Three Bluetooth identifiers (upper case, as the simulator answers).
inline const std::string kRadiodDeviceA = "0F6C1D2E-3A4B-4C5D-8E9F-00112233AA01";
inline const std::string kRadiodDeviceB = "0F6C1D2E-3A4B-4C5D-8E9F-00112233AA02";
inline const std::string kRadiodDeviceC = "0F6C1D2E-3A4B-4C5D-8E9F-00112233AA03";
inline const std::string kRadiodEndpoint = "com.vexlo.hvx";

// A started hvx-radiod with devices A and B connected to it.
class RadiodTwoDeviceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.start()) << "hvx-radiod did not start";
    a_ = connectDevice(kRadiodDeviceA);
    b_ = connectDevice(kRadiodDeviceB);
    ASSERT_TRUE(a_ && b_);
  }

  std::unique_ptr<RadioTestDevice> connectDevice(const std::string& identifier) {
    std::string error;
    std::unique_ptr<RadioTestDevice> device = RadioTestDevice::connect(server_.socketPath(), identifier, &error);
    EXPECT_TRUE(device) << identifier << ": " << error;
    return device;
  }

  // Connects `from` to `to` over LE and waits until both sides heard it.
  void leConnect(RadioTestDevice& from, RadioTestDevice& to) {
    ASSERT_TRUE(from.send(platform::radio::LeConnect{to.identifier()}));
    auto mine = from.waitFor<platform::radio::LeConnected>();
    ASSERT_TRUE(mine);
    ASSERT_FALSE(mine->error) << *mine->error;
    auto theirs = to.waitFor<platform::radio::LeConnected>();
    ASSERT_TRUE(theirs);
    EXPECT_EQ(theirs->peer, from.identifier());
  }

  static void registerEndpoint(RadioTestDevice& device, const std::string& endpoint = kRadiodEndpoint) {
    ASSERT_TRUE(device.send(platform::radio::PipeRegister{endpoint, 1, 1, std::string("stream")}));
    auto registered = device.waitFor<platform::radio::PipeRegistered>();
    ASSERT_TRUE(registered);
    EXPECT_FALSE(registered->error);
  }

  // (public: the scenarios of a table reach it too)
 public:
  struct OpenPipe {
    hvx::UniqueFd central;     // the end of the device that connected
    hvx::UniqueFd peripheral;  // the other's
    uint64_t pipeId = 0;
  };

 protected:
  // Registers the endpoint on both, connects `central` to `peripheral` and takes both pipe ends.
  OpenPipe openPipe(RadioTestDevice& central, RadioTestDevice& peripheral) {
    OpenPipe pipe;
    registerEndpoint(central);
    registerEndpoint(peripheral);
    EXPECT_TRUE(central.send(platform::radio::CentralConnect{peripheral.identifier()}));
    EXPECT_TRUE(central.waitFor<platform::radio::CentralConnected>());
    for (RadioTestDevice* side : {&central, &peripheral}) {
      std::optional<RadioTestDevice::Received> connected = side->waitForMessage(
          [](const auto& m) { return std::holds_alternative<platform::radio::PipeConnected>(m); });
      EXPECT_TRUE(connected) << side->identifier();
      if (!connected) return pipe;
      const auto& message = std::get<platform::radio::PipeConnected>(connected->message);
      EXPECT_EQ(message.endpoint, kRadiodEndpoint);
      EXPECT_EQ(message.peer, side == &central ? peripheral.identifier() : central.identifier());
      EXPECT_TRUE(connected->descriptor.valid());
      pipe.pipeId = message.pipeId;
      (side == &central ? pipe.central : pipe.peripheral) = std::move(connected->descriptor);
    }
    return pipe;
  }

  RadioServerProcess server_{HVX_RADIOD};
  std::unique_ptr<RadioTestDevice> a_;
  std::unique_ptr<RadioTestDevice> b_;
};

}  // namespace hvx::test::radiod
