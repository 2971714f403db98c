#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "HVXAgent/encryption/inert/InertEncryptionController.h"

namespace hvx::test {

// An encryption controller for the delivery controller's tests: it keeps every encryption
// request and completes it when the test says, on the test's thread (the main queue).
class ScriptedEncryption : public encryption::InertEncryptionController {
 public:
  struct Request {
    Data data;
    std::string myURI;
    std::string toURI;
    Data toToken;
    std::string service;
    int64_t priority = 0;
    EncryptionCompletion completion;
  };

  void encryptMessageDataMyURIMyIdentityToURIToTokenServicePriorityCompletionBlock(
      const Data& data, const std::string& myURI, const Value&, const std::string& toURI, const Data& toToken,
      const std::string& service, int64_t priority, EncryptionCompletion completion) override {
    requests.push_back({data, myURI, toURI, toToken, service, priority, std::move(completion)});
    ++requestCount;
  }

  // Completes request `index` (once): with `result` (type 1) or, when none, a failure with
  // `errorCode`.
  void complete(size_t index, std::optional<Data> result, int64_t errorCode = 0) {
    Request& request = requests.at(index);
    EncryptionCompletion completion = std::move(request.completion);
    request.completion = nullptr;
    if (!completion) return;
    const bool success = result.has_value();
    completion(request.toToken, success ? 1 : 2, success, result, success ? 0 : errorCode);
  }
  // Completes every request still open, each with its data prefixed by "E".
  void completeAll() {
    for (size_t i = 0; i < requests.size(); ++i) {
      if (!requests[i].completion) continue;
      Data sealed{'E'};
      sealed.insert(sealed.end(), requests[i].data.begin(), requests[i].data.end());
      complete(i, sealed);
    }
  }

  std::vector<Request> requests;
  size_t requestCount = 0;
};

}  // namespace hvx::test
