#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/value/Value.h"
#include "tests/HVXAgent/entry/HalvixdDaemon.h"
#include "tests/e2e/ServiceClient.h"

// What a listening client of a halvixd heard about one account's registration status, and the
// bounded waits on a daemon and its client.
namespace hvx::e2e {

inline constexpr const char* kRegistrationStatusChanged = "account:registrationStatusInfoChanged:";
inline constexpr int64_t kRegistrationStatusRegistered = 5;

// The account's status as the client heard it, in order, each once in a row: from the set-up
// information, then from each status event.
inline std::vector<int64_t> statusesOf(const ServiceClient& client, const std::string& service,
                                       const std::string& uniqueID) {
  std::vector<int64_t> statuses;
  auto note = [&](const std::optional<int64_t>& status) {
    if (status && (statuses.empty() || statuses.back() != *status)) statuses.push_back(*status);
  };
  for (const ClientEvent& event : client.events()) {
    if (event.selector == "setupCompleteWithInfo:" && !event.arguments.empty()) {
      const std::optional<hvx::ValueDictionary> services = event.arguments[0].get<hvx::ValueDictionary>("serviceInfo");
      const hvx::Value* accounts = services ? services->find(service) : nullptr;
      const hvx::Value::Array none;
      for (const hvx::Value& info : accounts && accounts->arrayValue() ? *accounts->arrayValue() : none) {
        if (info.get<std::string>("UniqueID") != uniqueID) continue;
        const hvx::Value* registration = info.find("RegistrationInfo");
        note(registration ? registration->get<int64_t>("Status") : std::nullopt);
      }
    } else if (event.selector == kRegistrationStatusChanged && event.arguments.size() == 2 &&
               event.arguments[0].as<std::string>() == uniqueID) {
      note(event.arguments[1].get<int64_t>("Status"));
    }
  }
  return statuses;
}

// Whether the last status the client heard for the account is `status`.
inline bool reachedStatus(const ServiceClient& client, const std::string& service, const std::string& uniqueID,
                          int64_t status) {
  const std::vector<int64_t> statuses = statusesOf(client, service, uniqueID);
  return !statuses.empty() && statuses.back() == status;
}

// Reads the daemon's output (its log must not fill the pipe) and the client's events until
// `done` holds: each arrival of output re-checks it. Bounded by the reads' own bound, a few
// times over.
template <class Done>
bool waitForDaemonAndClient(hvx::test::HalvixdDaemon& daemon, ServiceClient& client, Done done) {
  for (int round = 0; round < 4; ++round) {
    if (daemon.process().waitUntil([&] {
          client.drain();
          return done();
        })) {
      return true;
    }
  }
  return false;
}

}  // namespace hvx::e2e
