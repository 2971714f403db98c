#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/value/Value.h"
#include "platform/value/ValueDictionary.h"

namespace hvx::core {

// The entitlement rules of the client registry: which entitlements admission reads, whether a
// client's entitlement dictionary lets it use a service, and which services a client may listen
// to. A value is a list of service identifiers (granted for those services) or a boolean (true:
// every service; false: none). Pure functions; any thread.
class ClientEntitlements {
 public:
  // The outcome of one test and the note an access warning carries (empty when there is none).
  struct Verdict {
    bool entitled = false;
    std::string_view note;
  };

  static constexpr std::string_view kNoEntitlementsNote = "############### No entitlements found";
  static constexpr std::string_view kServiceNotFoundNote = "############### Service not found";
  static constexpr std::string_view kUnknownTypeNote = "############### Unknown entitlement type";
  static constexpr std::string_view kWildcardNote = "Allowing wildcard access";

  // The 25 entitlements read at admission, in the order they are read.
  static const std::vector<std::string_view>& admissionEntitlementNames();

  // The seven entitlements that let a client take the events of a service.
  static const std::vector<std::string_view>& serviceEntitlementNames();

  // The entitlement test for `service` (none: no service named) and `entitlement`:
  //   - an empty dictionary entitles to nothing (kNoEntitlementsNote);
  //   - with a service named, a list entitles exactly when it holds the identifier
  //     (kServiceNotFoundNote when it does not);
  //   - a boolean (or integer) of any entitlement but the registration one entitles when true
  //     (kWildcardNote when true and a service was named);
  //   - anything else (absent, another kind, a list without a service, a boolean of the
  //     registration entitlement) entitles to nothing (kUnknownTypeNote).
  static Verdict evaluate(const hvx::ValueDictionary& entitlements, const std::optional<std::string>& service,
                          std::string_view entitlement);

  // True when the value grants something: true, a non-zero integer, or a non-empty list.
  static bool grantsAnything(const hvx::Value* value);

  // True when some value of the dictionary, of any entitlement, is a list holding `service` or
  // a boolean true: the rule for the services a client may listen to.
  static bool anyEntitlementAllowsService(const hvx::ValueDictionary& entitlements, const std::string& service);
};

}  // namespace hvx::core
