/*
 * Decides what a client's entitlement dictionary permits. The name lists say which entries to look
 * at, evaluate tests one named entitlement, and anyEntitlementAllowsService scans the whole
 * dictionary. The tests share two helpers, one for list membership and one for reading a value as
 * a flag. Nothing is kept between calls except the constant name lists.
 */
#include "HVXAgent/core/clients/ClientEntitlements.h"

#include "platform/foundation/HVXEntitlements.h"
#include "platform/strings/AsciiCase.h"

namespace hvx::core {

namespace {

// The match is exact and case-sensitive; items that are not strings are skipped, so a mixed list
// still works.
bool listHolds(const hvx::Value::Array& list, const std::string& service) {
  for (const hvx::Value& item : list) {
    const std::string* text = item.stringValue();
    if (text && *text == service) return true;
  }
  return false;
}

// A boolean, or an integer read as one; none for any other kind.
std::optional<bool> booleanOf(const hvx::Value& value) {
  if (std::optional<bool> flag = value.boolValue()) return flag;
  if (value.kind() == hvx::Value::Kind::Integer) {
    if (std::optional<int64_t> number = value.int64Value()) return *number != 0;
    return true;  // above 2^63-1: not zero
  }
  return std::nullopt;
}

}  // namespace

const std::vector<std::string_view>& ClientEntitlements::admissionEntitlementNames() {
  // Built once, on the first call; C++ makes that initialisation thread-safe, so the returned
  // reference stays valid for later callers.
  static const std::vector<std::string_view> names = {
      kHVXRegistrationEntitlement,          kHVXMessagingEntitlement,
      kHVXSessionEntitlement,               kHVXRegistrationResetEntitlement,
      kHVXNimbroSignInHackEntitlement,      kHVXEncryptionKeysEntitlement,
      kHVXHighPriorityMessagingEntitlement, kHVXUrgentPriorityMessagingEntitlement,
      kHVXVelithEntitlement,                kHVXSelfSessionEntitlement,
      kHVXDeviceUUIDEntitlement,            kHVXSessionPrivateEntitlement,
      kHVXBypassSizeCheckEntitlement,       kHVXPreferInfraWiFiEntitlement,
      kHVXLinkPreferencesEntitlement,       kHVXLocalPairingEntitlement,
      kHVXLocalPairingAPIEntitlement,       kHVXAccountSyncEntitlement,
      kHVXAllowedTrafficClasses,            kHVXKeyRollingEntitlement,
      kHVXReportQalmoSpamEntitlement,       kHVXForceEncryptionOffEntitlement,
      kHVXSubServicesEntitlement,           kHVXVexloCareServicesEntitlement,
      kHVXRegistrationControlEntitlement,   kHVXNimbroSignInEntitlement,
      kHVXDomovaAccessoryTokensEntitlement,
  };
  return names;
}

const std::vector<std::string_view>& ClientEntitlements::serviceEntitlementNames() {
  static const std::vector<std::string_view> names = {
      kHVXMessagingEntitlement,      kHVXRegistrationEntitlement,          kHVXSessionEntitlement,
      kHVXSessionPrivateEntitlement, kHVXSelfSessionEntitlement,           kHVXHighPriorityMessagingEntitlement,
      kHVXUrgentPriorityMessagingEntitlement,
  };
  return names;
}

ClientEntitlements::Verdict ClientEntitlements::evaluate(const hvx::ValueDictionary& entitlements,
                                                         const std::optional<std::string>& service,
                                                         std::string_view entitlement) {
  // The notes are views of static constants, so a Verdict may outlive the arguments of this call.
  if (entitlements.empty()) return {false, kNoEntitlementsNote};
  const hvx::Value* value = entitlements.find(entitlement);
  // With a service named, a list settles the answer here. For example, a list holding only "a"
  // entitles service "a", while "b" gets kServiceNotFoundNote. A value that is not a list goes on
  // to the flag test.
  if (value && service) {
    if (const hvx::Value::Array* list = value->arrayValue()) {
      if (listHolds(*list, *service)) return {true, {}};
      return {false, kServiceNotFoundNote};
    }
  }
  // The registration entitlement, matched here in any letter case, must name its services in a
  // list: a plain true falls through to kUnknownTypeNote instead of opening every service.
  if (value && !hvx::asciiEqualIgnoringCase(entitlement, kHVXRegistrationEntitlement)) {
    if (std::optional<bool> flag = booleanOf(*value)) {
      // An explicit false or 0 is a valid refusal, so it carries no note, unlike an absent or
      // unreadable value.
      if (!*flag) return {false, {}};
      return {true, service ? kWildcardNote : std::string_view()};
    }
  }
  return {false, kUnknownTypeNote};
}

bool ClientEntitlements::grantsAnything(const hvx::Value* value) {
  if (!value) return false;
  // A list counts by its length alone; its items are not inspected here.
  if (const hvx::Value::Array* list = value->arrayValue()) return !list->empty();
  return booleanOf(*value).value_or(false);
}

bool ClientEntitlements::anyEntitlementAllowsService(const hvx::ValueDictionary& entitlements,
                                                     const std::string& service) {
  for (const auto& [name, value] : entitlements) {
    if (const hvx::Value::Array* list = value.arrayValue()) {
      if (listHolds(*list, service)) return true;
    } else if (value.boolValue() == true) {
      return true;
    }
  }
  return false;
}

}  // namespace hvx::core
