#pragma once

#include <optional>
#include <string>
#include <vector>

#include "HVXCredentialsAgent/HVXCredentialsServicePort.h"
#include "HVXCredentialsAgent/protocol/HVXRemoteCredentialMessage.h"
#include "platform/client/HVXService.h"
#include "platform/error/HVXError.h"
#include "platform/value/Value.h"

namespace hvx::test {

// The credentials service as a test plays it: accounts and devices the test sets, and every send
// recorded with its message decoded. A send is accepted with the identifier "SENT-n" (or the
// forced UUID's text) unless `refuseSends` is set.
class FakeCredentialsServicePort : public HVXCredentialsServicePort {
 public:
  struct Send {
    hvx::ValueDictionary message;  // decoded from the data
    std::string destination;
    int64_t priority = 0;
    hvx::ValueDictionary options;
    std::string identifier;
  };

  bool hasAccounts() const override { return accounts; }
  std::vector<HVXServiceDevice> devices() const override { return deviceList; }
  std::optional<HVXServiceDevice> deviceForFromID(const std::string& fromID) const override {
    for (const HVXServiceDevice& device : deviceList) {
      if ("device:" + device.uniqueID == fromID) return device;
    }
    return std::nullopt;
  }
  bool sendData(const hvx::Data& data, const std::string& destination, int64_t priority,
                const hvx::ValueDictionary& options, std::string* identifier,
                std::optional<HVXError>* error) override {
    if (refuseSends) {
      if (error) *error = HVXError("com.example.fake-service", 2, hvx::ValueDictionary{});
      return false;
    }
    Send send;
    send.message = HVXRemoteCredentialDecodeMessage(data).value_or(hvx::ValueDictionary{});
    send.destination = destination;
    send.priority = priority;
    send.options = options;
    send.identifier = "SENT-" + std::to_string(sends.size() + 1);
    if (identifier) *identifier = send.identifier;
    sends.push_back(std::move(send));
    return true;
  }

  // Devices in order: (unique ID, active, default paired device).
  void setDevices(const std::vector<HVXServiceDevice>& devices) { deviceList = devices; }
  static HVXServiceDevice device(const std::string& uniqueID, bool active, bool defaultPaired) {
    HVXServiceDevice made;
    made.uniqueID = uniqueID;
    made.isActive = active;
    made.isDefaultPairedDevice = defaultPaired;
    return made;
  }

  bool accounts = true;
  bool refuseSends = false;
  std::vector<HVXServiceDevice> deviceList;
  std::vector<Send> sends;
};

}  // namespace hvx::test
