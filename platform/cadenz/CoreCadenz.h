#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/UniqueFunction.h"
#include "platform/error/HVXError.h"
#include "platform/value/Value.h"
#include "platform/value/ValueDictionary.h"
#include "platform/weaklink/QLWeakLinkedClass.h"

// The usage-budget service, an optional platform component: a session of a client, attributes
// tied to budgets, admission questions about identifier lists and metering of what was spent.
// It is found by name at run time:
//   std::dynamic_pointer_cast<CZSessionClass>(QLWeakLinkClass(CZSessionClass::kClassName,
//                                                             CZSessionClass::kLibraryName))
// No component, no session. halvixd registers none on this host (docs/formats.md, "Usage
// budgets"); tests register one of their own.

// Keys of the options of an admission question and of the information of its answer.
inline constexpr std::string_view CZAttributeAdmissionPriority = "CZAttributeAdmissionPriority";
inline constexpr std::string_view CZDeviceKey = "CZDeviceKey";
inline constexpr std::string_view CZAttributeAdmissionInitialSync = "CZAttributeAdmissionInitialSync";
inline constexpr std::string_view CZAttributeAdmissionReunionSync = "CZAttributeAdmissionReunionSync";
inline constexpr std::string_view CZAttributeAdmissionValidity = "CZAttributeAdmissionValidity";

// A device the service knows: identifier 0 is this device, any other a paired device. Under
// CZDeviceKey an admission question carries the identifier.
struct CZDevice {
  uint64_t identifier = 0;
  std::string name;

  std::string description() const;
};

// A budget of the service, by name and type.
struct CZBudget {
  std::string name;
  int64_t type = 0;
};

// An attribute of the session, on which questions are asked and costs metered. Any thread; the
// service calls the handlers on threads of its own.
class CZAttribute {
 public:
  // Told of a resource or revocation event, with the object the service passes.
  using EventHandler = std::function<void(const hvx::Value& object)>;
  // The answer to one question: 1 grants, anything else refuses; the information may hold
  // CZAttributeAdmissionValidity (seconds).
  using AdmissionHandler = hvx::UniqueFunction<void(int64_t result, const hvx::ValueDictionary& information)>;

  virtual ~CZAttribute() = default;

  // Ties the attribute to `budget`. Success: true. Failure: false, `*error` set when given.
  virtual bool associateToBudgetError(const CZBudget& budget, HVXError* error) = 0;

  // Registers the handler of resource-availability changes. Success: true; failure: false and
  // `*error`.
  virtual bool setResourceAvailabilityBlockWithErrorHandler(HVXError* error, EventHandler handler) = 0;

  // Whether this attribute offers admission-revocation handlers; when it does, registers the
  // handler called when earlier grants are withdrawn (true; false and `*error` on failure).
  virtual bool respondsToAdmissionRevocation() const = 0;
  virtual bool setAdmissionRevocationBlockWithErrorHandler(HVXError* error, EventHandler handler) = 0;

  // Asks whether `values` may spend now. The handler is called once, on any thread.
  virtual void admissionCheckOfValueTypeOptionsErrorHandler(const std::vector<std::string>& values, int64_t type,
                                                            const hvx::ValueDictionary& options, HVXError* error,
                                                            AdmissionHandler handler) = 0;

  // Reports what was spent: `costs` maps a budget name to an amount, at `date` (seconds since
  // 2001). Success: true; failure: false and `*error`.
  virtual bool meteringUpdateWithValueCostDictionaryOnDateMeteringTokenError(const std::optional<hvx::Value>& value,
                                                                            const hvx::ValueDictionary& costs,
                                                                            double date,
                                                                            const std::optional<hvx::Value>& token,
                                                                            HVXError* error) = 0;
};

// A client's session with the service. Any thread.
class CZSession {
 public:
  virtual ~CZSession() = default;

  // The attribute or budget of that name and type; null (and `*error`) when the service has none.
  virtual std::shared_ptr<CZAttribute> attributeForNameTypeError(const std::string& name, int64_t type,
                                                                 HVXError* error) = 0;
  virtual std::shared_ptr<CZBudget> budgetForNameTypeError(const std::string& name, int64_t type,
                                                           HVXError* error) = 0;
  // The devices the service knows; empty when it knows none.
  virtual std::vector<CZDevice> getDevices() = 0;
};

// The component's session class, registered under "CZSession" of "CoreCadenz".
class CZSessionClass : public QLWeakLinkedClass {
 public:
  static constexpr std::string_view kLibraryName = "CoreCadenz";
  static constexpr std::string_view kClassName = "CZSession";

  // A session of the client; null when none can be opened.
  virtual std::shared_ptr<CZSession> initWithClientId(int64_t clientId) = 0;
};
