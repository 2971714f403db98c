#pragma once

#include <memory>
#include <optional>
#include <string>

#include "platform/log/SensitiveString.h"

class HVXBaseMessage;
class HVXVexloRegistration;

namespace hvx::authentication {

// The values of a profile authenticate answer the center reads.
struct ProfileAuthenticationAnswer {
  std::optional<std::string> profileID;
  std::optional<hvx::SensitiveString> token;
  std::optional<std::string> selfHandle;
};

// What the account authentication center uses of the registration subsystem beyond the record:
// the account-profile requests (HVXProfileAuthenticationMessage and the profile base) and two
// registration utilities. A narrow port, as KeyManagerNeighbours.h gives the rule: the
// registration keeps those classes outside its api/, so halvixd's entry/ writes the adapter
// (hvx::entry::AuthenticationNeighboursAdapter), and the center's tests and fuzz target use the
// same adapter over the real classes. Main queue.
class AuthenticationNeighbours {
 public:
  using Registration = std::shared_ptr<HVXVexloRegistration>;

  virtual ~AuthenticationNeighbours() = default;

  // HVXRegistrationCopyAuthID: the auth ID of the record's requests; none without one.
  virtual std::optional<std::string> authIDForRegistration(const Registration& registration) = 0;
  // HVXRegistrationClearAuthenticationToken: drops the record's stored account token.
  virtual void clearAuthenticationToken(const Registration& registration) = 0;

  // A new profile authenticate request for the login and password (server-bag key
  // "vc-profile-authenticate"). Never null.
  virtual std::shared_ptr<HVXBaseMessage> makeProfileAuthenticationMessage(const std::string& username,
                                                                           const hvx::SensitiveString& password) = 0;
  // The answer a profile authenticate request read from its response; all none for a message
  // of another class.
  virtual ProfileAuthenticationAnswer profileAuthenticationAnswer(const HVXBaseMessage& message) = 0;
  // Sets the profile ID and token on an account-profile request; nothing for another class.
  virtual void setProfileCredentials(HVXBaseMessage& message, const std::optional<std::string>& profileID,
                                     const std::optional<hvx::SensitiveString>& token) = 0;
};

}  // namespace hvx::authentication
