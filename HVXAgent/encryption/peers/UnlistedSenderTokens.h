#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <tuple>

#include "platform/value/Data.h"

namespace hvx::encryption {

// The sender tokens that a lookup of their sender's URI did not list: a message that names a
// token no device of the URI holds (a device registered since, or a sender that is none of
// the URI's devices). Within the hold-off after such a lookup the decryption of another message
// from that token looks nothing up; afterwards it looks the URI up once more. At most
// kMaxTokens are remembered, the oldest forgotten first. Main queue.
class UnlistedSenderTokens {
 public:
  static constexpr double kHoldOffSeconds = 60;
  static constexpr size_t kMaxTokens = 256;

  // Names the token of one sender URI, as the recipient URI on one service sees it.
  struct Key {
    hvx::Data token;
    std::string uri;
    std::string fromURI;
    std::string service;
    friend bool operator<(const Key& a, const Key& b) {
      return std::tie(a.token, a.uri, a.fromURI, a.service) < std::tie(b.token, b.uri, b.fromURI, b.service);
    }
  };

  // True while a lookup that did not list the token ended less than kHoldOffSeconds before
  // `now` (monotonic seconds).
  bool heldOff(const Key& key, double now) const;
  // A lookup of the URI ended at `now` without listing the token.
  void noteUnlisted(const Key& key, double now);
  // A lookup listed it: forgotten.
  void noteListed(const Key& key) { lookedUp_.erase(key); }
  size_t size() const { return lookedUp_.size(); }

 private:
  std::map<Key, double> lookedUp_;  // key -> when the lookup that did not list it ended
};

}  // namespace hvx::encryption
