#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "HVXAgent/registration/api/HVXRegistrationClearAuthenticationToken.h"

class HVXVexloRegistration;

// The plain functions the registration machinery shares. They hold no state and run on any
// thread unless a comment says otherwise.

// The text of a registration error code; "Unknown" for a code outside the table.
std::string_view HVXStringFromRegistrationError(int64_t error);

// The failure reason clients see for an error code; 0 for a code outside the table.
int32_t HVXRegistrationFailureReasonFromError(int64_t error);

// The error code of a failure reason; -2 for a reason outside -1..21.
int64_t HVXRegistrationErrorFromFailureReason(int32_t reason);

// The capability type of a service type in a register request: "Messenger" for the messaging
// type, "Invitation" for the Pellux and calling types, "com.vexlo.private.ferrix" for a generic
// type; any other text comes back unchanged.
std::string HVXRegistrationCapabilityTypeForServiceType(std::string_view serviceType);

// The service identifier register and authenticate requests name: "com.vexlo.torvik",
// "com.vexlo.qvt", "com.vexlo.private.kq"; any other text comes back unchanged.
std::string HVXRegistrationServiceIdentifierForServiceType(std::string_view serviceType);

// "ks-id" for an account (1), "phone-number" for a phone number (0), none for any other type.
std::optional<std::string> HVXRegistrationRealmForRegistrationType(int64_t registrationType);


// The client identifier: the UTF-8 text of the credential-store item of service
// "VexloIDClientIdentifier" (empty account, any access group); none when absent, unreadable or
// empty. Any thread.
std::optional<std::string> HVXRegistrationCopyClientIdentifierFromKeychain();

// The auth ID of a registration request for `registration`: the client identifier when there
// is one, else "t:" and the SHA-1 of the record's push token in 40 upper-case hex digits; none
// when there is neither (every such device would otherwise share one ID). Any thread.
std::optional<std::string> HVXRegistrationCopyAuthID(const std::shared_ptr<HVXVexloRegistration>& registration);

