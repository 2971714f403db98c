#pragma once

#include <cstdint>
#include <string>

#include "platform/value/ValueDictionary.h"

namespace hvx::tools {

// Speaks to a running loopback server's admin interface on 127.0.0.1 (the admin sub-commands
// and the tests). Each call is one request with a bounded wait (5 s to connect, read and write).
class AdminClient {
 public:
  struct Reply {
    int status = 0;                     // the HTTP status; 0 when no answer came
    hvx::ValueDictionary body;          // the answer's dictionary (empty when none)
    std::string error;                  // why, when the status is not 200
    bool ok() const { return status == 200; }
  };

  AdminClient(uint16_t port, std::string token) : port_(port), token_(std::move(token)) {}

  Reply get(const std::string& path) const;
  Reply post(const std::string& path, const hvx::ValueDictionary& body) const;
  uint16_t port() const { return port_; }

 private:
  uint16_t port_;
  std::string token_;
};

}  // namespace hvx::tools
