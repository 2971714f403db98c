/*
 * Translates registration error codes to texts and failure reasons and back, names service types
 * for requests, and derives the auth ID. Two constant tables carry the error part: one is searched
 * by code, the other is indexed by reason. The service type functions return the first match and
 * otherwise hand the input back. The auth ID prefers the stored client identifier and falls back
 * to a hash of the push token.
 */
#include "HVXAgent/registration/api/HVXRegistrationUtilities.h"

#include <array>
#include <mutex>
#include <utility>

#include "HVXAgent/registration/api/HVXVexloRegistration.h"
#include "platform/foundation/HVXRegistrationServiceType.h"
#include "platform/keychain/QLKeychain.h"
#include "platform/log/Logging.h"
#include "platform/strings/SHA1HexString.h"

namespace {

struct ErrorEntry {
  int64_t code;
  std::string_view text;
  int32_t reason;
};

// Several codes share a reason, so going to a reason and back can change the code: 7 gives reason
// 4, and reason 4 gives 8. A new reason also needs a slot in kErrorOfReason and a wider range
// check in HVXRegistrationErrorFromFailureReason.
constexpr std::array<ErrorEntry, 34> kErrors = {{
    {-2, "unknown error", 0},
    {-1, "no error", -1},
    {0, "registration cancelled", 14},
    {1, "not supported", 15},
    {2, "denied by user", 14},
    {3, "delivered too many sms", 8},
    {4, "too many sms delivery failures", 8},
    {5, "garbage signature", 16},
    {6, "garbage phone number", 16},
    {7, "server not found", 4},
    {8, "server not available", 4},
    {9, "server error", 18},
    {10, "new signature required", 17},
    {11, "bad signature", 16},
    {12, "bad push token", 16},
    {13, "no device id", 5},
    {14, "no push token", 6},
    {15, "empty result code", 18},
    {16, "invalid login", 1},
    {17, "invalid password", 2},
    {18, "login failed", 3},
    {19, "account update needed", 9},
    {20, "new password needed", 11},
    {21, "permanently blocked", 12},
    {22, "temporarily blocked", 13},
    {23, "unconfirmed alias", 19},
    {24, "alias legacy or not active", 19},
    {25, "alias not available", 19},
    {26, "alias in use", 19},
    {27, "not authorized", 10},
    {28, "bad invitation context", 16},
    {30, "rate limit error", 18},
    {31, "server registration unsupported", 20},
    {32, "no aliases set", 21},
}};

// The error code of each failure reason from -1 to 21.
constexpr std::array<int64_t, 23> kErrorOfReason = {
    -1,  // -1 no error
    -2,  // 0
    16, 17, 18, 8, 13, 14,
    -2,  // 7 has no code of its own
    3, 19, 27, 20, 21, 22, 0, 1, 28, 10, 15, 26, 31, 32,
};

// Searches by value because position does not follow from the code: the codes start at -2 and 29
// has no entry. The pointer refers to the constant table and stays valid.
const ErrorEntry* findError(int64_t code) {
  for (const ErrorEntry& entry : kErrors) {
    if (entry.code == code) return &entry;
  }
  return nullptr;
}


}  // namespace


// The view points at constant text, so callers may keep it. Code -2 gives "unknown error", while a
// code without an entry, such as 29, gives "Unknown".
std::string_view HVXStringFromRegistrationError(int64_t error) {
  const ErrorEntry* entry = findError(error);
  return entry ? entry->text : "Unknown";
}

// A result of 0 does not prove the code was missing from the table, since -2 has reason 0 as well.
int32_t HVXRegistrationFailureReasonFromError(int64_t error) {
  const ErrorEntry* entry = findError(error);
  return entry ? entry->reason : 0;
}

int64_t HVXRegistrationErrorFromFailureReason(int32_t reason) {
  // This check keeps the index below within the table's 23 slots.
  if (reason < -1 || reason > 21) return -2;
  // Slot 0 belongs to reason -1, hence the shift by one: reason 8 reads slot 9 and gives code 3.
  return kErrorOfReason[static_cast<size_t>(reason + 1)];
}

std::string HVXRegistrationCapabilityTypeForServiceType(std::string_view serviceType) {
  if (HVXIsQalmoRegistrationServiceType(serviceType)) return "Messenger";
  if (HVXIsPelluxRegistrationServiceType(serviceType) || HVXIsCallingRegistrationServiceType(serviceType)) {
    return "Invitation";
  }
  if (HVXIsFerrixRegistrationServiceType(serviceType)) return "com.vexlo.private.ferrix";
  return std::string(serviceType);
}

// Unlike the capability type, this keeps Pellux and calling types apart and has no Ferrix case, so
// a Ferrix type comes back as it was given.
std::string HVXRegistrationServiceIdentifierForServiceType(std::string_view serviceType) {
  if (HVXIsQalmoRegistrationServiceType(serviceType)) return "com.vexlo.torvik";
  if (HVXIsPelluxRegistrationServiceType(serviceType)) return "com.vexlo.qvt";
  if (HVXIsCallingRegistrationServiceType(serviceType)) return "com.vexlo.private.kq";
  return std::string(serviceType);
}

std::optional<std::string> HVXRegistrationRealmForRegistrationType(int64_t registrationType) {
  if (registrationType == 1) return std::string("ks-id");
  if (registrationType == 0) return std::string("phone-number");
  return std::nullopt;
}

std::optional<std::string> HVXRegistrationCopyClientIdentifierFromKeychain() {
  std::vector<uint8_t> data;
  // An empty item must count as absent, or HVXRegistrationCopyAuthID would return an empty ID
  // instead of trying the push token.
  if (!QLGetKeychainData(&data, "VexloIDClientIdentifier", "", std::nullopt) || data.empty()) return std::nullopt;
  return std::string(data.begin(), data.end());
}

std::optional<std::string> HVXRegistrationCopyAuthID(const std::shared_ptr<HVXVexloRegistration>& registration) {
  // The client identifier is looked up before the record is examined, so even a null record gets
  // an auth ID when one is stored.
  if (std::optional<std::string> clientID = HVXRegistrationCopyClientIdentifierFromKeychain()) return clientID;
  if (!registration || !registration->pushToken() || registration->pushToken()->empty()) {
    QLLog("No client identifier and no push token, no auth ID");
    return std::nullopt;
  }
  return "t:" + SHA1HexString(*registration->pushToken());
}

