/*
 * Separates the URL agent's code from the concrete service, so that code can send data and look up
 * devices through an abstract interface. The one implementation here forwards each call with its
 * arguments unchanged to the HVXService it holds. It adds no state, checks or queueing of its own,
 * so a caller gets the service's own results, identifiers and errors.
 */
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/client/HVXService.h"
#include "platform/error/HVXError.h"
#include "platform/value/Data.h"
#include "platform/value/ValueDictionary.h"

// What the URL agent's service interface uses of its service: sending and the devices. The
// agent's is the client framework's HVXService; tests give their own. Main queue.
class HVXRemoteURLServicePort {
 public:
  virtual ~HVXRemoteURLServicePort() = default;
  // The return value, `identifier` and `error` are three separate channels; the port over
  // HVXService hands both pointers on untouched, so what they hold afterwards is up to the
  // service.
  virtual bool sendDataToDestinationsPriorityOptionsIdentifierError(const hvx::Data& data,
                                                                    const std::set<std::string>& destinations,
                                                                    int64_t priority, const hvx::ValueDictionary& options,
                                                                    std::string* identifier,
                                                                    std::optional<HVXError>* error) = 0;
  virtual std::vector<HVXServiceDevice> devices() const = 0;
  virtual std::optional<HVXServiceDevice> deviceForFromID(const std::string& fromID) const = 0;
};

// The port over one HVXService.
class HVXRemoteURLServiceConnectionPort : public HVXRemoteURLServicePort {
 public:
  // Keeps a share of the service, which therefore lives at least as long as the port. The pointer
  // must not be null: each method dereferences it without a check.
  explicit HVXRemoteURLServiceConnectionPort(std::shared_ptr<HVXService> service) : service_(std::move(service)) {}

  bool sendDataToDestinationsPriorityOptionsIdentifierError(const hvx::Data& data,
                                                            const std::set<std::string>& destinations,
                                                            int64_t priority, const hvx::ValueDictionary& options,
                                                            std::string* identifier,
                                                            std::optional<HVXError>* error) override {
    return service_->sendDataToDestinationsPriorityOptionsIdentifierError(data, destinations, priority, options,
                                                                          identifier, error);
  }
  std::vector<HVXServiceDevice> devices() const override { return service_->devices(); }
  std::optional<HVXServiceDevice> deviceForFromID(const std::string& fromID) const override {
    return service_->deviceForFromID(fromID);
  }

 private:
  // The pointer is const, so a port stays bound to one service for life; the service itself is not
  // const, which lets a send change its state.
  const std::shared_ptr<HVXService> service_;
};
