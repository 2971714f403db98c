#pragma once

#include <filesystem>
#include <string>

namespace hvx::directoryd {

// The sender of the vetting mail, which the served bag names as "ks-vetting-email-from".
inline constexpr const char* kVettingSender = "id-vetting@vexlo.invalid";

// Writes the vetting mail of an e-mail handle into a mail store directory (--mail-drop): one
// message file "vetting-<n>.eml" with the sender, the address, a subject and the token in
// "x-ks-vetting-token", written durably under a temporary name starting with "." so that a reader
// of the store never sees half a message. Success: true; else false with `error` set.
bool dropVettingMail(const std::filesystem::path& directory, const std::string& address, const std::string& token,
                     std::string* error);

}  // namespace hvx::directoryd
