/*
 * Puts entitlement questions about an audit token to the shared policy; the yes-or-no form is
 * built on the value-copying one, so both follow the same rules.
 */
#include "platform/entitlements/QLDAuditToken.h"

#include "platform/entitlements/EntitlementPolicy.h"

std::optional<hvx::ValueDictionary> QLDAuditTokenTaskCopyValuesForEntitlements(
    const platform::AuditToken& token, const std::vector<std::string_view>& names) {
  // Without a policy (no factory installed) nothing is granted.
  std::shared_ptr<platform::EntitlementPolicy> policy = platform::EntitlementPolicy::shared();
  if (!policy) return std::nullopt;
  return policy->copyValues(token, names);
}

bool QLDAuditTokenTaskHasEntitlement(const platform::AuditToken& token, std::string_view name) {
  std::optional<hvx::ValueDictionary> values = QLDAuditTokenTaskCopyValuesForEntitlements(token, {name});
  if (!values) return false;
  const hvx::Value* value = values->find(name);
  // The kind is tested before `boolValue` is dereferenced, so a list never gets that far.
  return value && value->kind() == hvx::Value::Kind::Bool && *value->boolValue();
}
