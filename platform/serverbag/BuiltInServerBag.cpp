#include <string>
#include <string_view>

#include "platform/serverbag/HVXServerBag.h"

namespace {

// Until conf/ names the real server, the directory requests go to a directory server on this
// host (tools/ has one for tests and the demo).
constexpr std::string_view kLocalDirectoryServer = "http://127.0.0.1:8490/";

constexpr std::string_view kDirectoryRequestKeys[] = {
    "id-register",
    "id-authenticate-ks-id",
    "id-authenticate-phone-number",
    "id-validate-credentials",
    "id-get-handles",
    "id-get-dependent-registrations",
    "id-report-spam",
    "id-report-unknown",
    "id-query",
    "vc-profile-authenticate",
    "vc-profile-validate-handle",
    "vc-profile-link-handle",
    "vc-profile-unlink-handle",
    "vc-profile-get-default-invitation-context",
    "vc-profile-validate-invitation-context",
};

}  // namespace

hvx::ValueDictionary HVXServerBag::builtInBag(int64_t bagType) {
  hvx::ValueDictionary bag;
  bag.set("vps-environment-name", hvx::Value("production"));
  if (bagType == 0) {
    for (std::string_view key : kDirectoryRequestKeys) {
      bag.set(std::string(key), hvx::Value(std::string(kLocalDirectoryServer) + std::string(key)));
    }
  }
  return bag;
}
