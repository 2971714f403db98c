#pragma once

#include <memory>
#include <string>

#include "HVXCredentialsAgent/HVXCredentialsDaemonHVXInterface.h"
#include "HVXCredentialsAgent/runtime/HVXAgentLoader.h"
#include "platform/value/Value.h"

// One pending credential request as the agent's loader registry would keep it: a fresh unique
// ID and the request's completion. The agent's own requests are tracked by its service
// interface alone, so none is registered by the agent itself. Main queue.
class HVXCredentialLoader final : public HVXAgentLoader {
 public:
  // Logs the command; the command dictionary is not kept.
  HVXCredentialLoader(const hvx::ValueDictionary& command, HVXCredentialCompletion completion);

  std::string uniqueID() const override { return uniqueID_; }
  HVXCredentialCompletion& block() { return block_; }
  // Nothing to start: the request travels through the service interface.
  void load() {}

 private:
  const std::string uniqueID_;
  HVXCredentialCompletion block_;
};
