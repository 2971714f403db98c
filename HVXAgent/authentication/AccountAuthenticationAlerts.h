#pragma once

#include <cstdint>
#include <optional>
#include <string>

class HVXVexloRegistration;

namespace hvx::authentication {

// The settings application's deep-link scheme on this system (docs/formats.md, "Account
// authentication alerts").
inline constexpr const char* kSettingsURLScheme = "settings:";

// The alert an authenticate result raises, with the settings link that OK opens.
struct AccountAuthenticationAlert {
  std::string logLine;      // " => Authenticated, not authorized" / " => Forced password change"
  std::string identifier;   // "account-not-authorized" / "new-password-needed"
  std::string title;        // "Pellux Activation" / "Qalmo Activation"
  std::string message;      // "The password for this Vexlo ID needs to be updated."
  std::string settingsLink; // the scheme and the query of the page that fixes the account
};

// The alert of result 5029 or 5047 for the record as it stands; none for any other result. The
// 5029 link names the page and the escaped profile ID only: the account token never leaves the
// daemon. The 5047 link names the page and the escaped login.
std::optional<AccountAuthenticationAlert> accountAuthenticationAlertForResultCode(int64_t resultCode,
                                                                                 const HVXVexloRegistration& registration);

}  // namespace hvx::authentication
