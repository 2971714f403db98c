#pragma once

#include <memory>

#include "HVXCredentialsAgent/HVXCredentialsDaemonHVXInterface.h"
#include "HVXCredentialsAgent/responder/HVXCredentialsStores.h"
#include "platform/passwords/PXCredentialFetchResult.h"
#include "platform/passwords/PXCredentialRequestResult.h"
#include "platform/value/Value.h"

// The credentials agent's answers to the paired device: the handlers of the nine requests,
// each reading its request, asking the store of this device that holds the answer and answering
// through the service interface (which sends only to the device that asked, while it is the
// target). Prompts (requests 5 and 7) wait on this device for a person. Main queue.
namespace HVXCredentialsResponder {

// Registers the nine request handlers on `interface`; they hold it weakly.
void install(const std::shared_ptr<HVXCredentialsDaemonHVXInterface>& interface,
             std::shared_ptr<HVXCredentialsStores> stores);

// ---- the answers' keys (besides the command and the unique ID), for the handlers and tests ----
// Responses 2 and 4: the six strings of the password manager's answer, each only when present.
hvx::ValueDictionary fetchResponseKeys(const PXCredentialFetchResult& result);
// Responses 6 and 8: the six strings and the three flags, always.
hvx::ValueDictionary promptResponseKeys(const PXCredentialRequestResult& result);
// Response 12 from this device's information: the seven properties, each only when present, and
// success; none without information (no answer is sent).
std::optional<hvx::ValueDictionary> deviceInfoResponseKeys(const std::optional<hvx::ValueDictionary>& info);
// Response 18: an entry per requested service (a later duplicate replaces the earlier), its
// accounts' infos; the phone-only service lists only phone-number accounts.
hvx::ValueDictionary accountMapResponseKeys(const hvx::Value::Array& serviceTypes,
                                            const std::map<std::string, std::vector<HVXCredentialsStores::Account>>& accounts);

// The service whose accounts response 18 lists only when they are phone-number accounts.
inline constexpr const char* kPhoneOnlyAccountService = "com.vexlo.private.ferrix.glimmerkey";
// The listener ID of the ID-status queries run for the paired device.
inline constexpr const char* kIDQueryListenerID = "__kHVXCredentialsProxyHVXQueryControllerListenerID";

}  // namespace HVXCredentialsResponder
