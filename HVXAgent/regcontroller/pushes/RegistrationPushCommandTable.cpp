/*
 * Turns a registration push into calls on a handler's listeners. handlePushForHandler reads the
 * command number, looks it up in one static table, and the entry found reads its fields and passes
 * them to one listener operation. A field that is missing or of the wrong kind reaches the
 * listeners as an absent value and does not stop the push. commands() is read from the same table,
 * so an entry added there is both announced and handled.
 */
#include "HVXAgent/regcontroller/pushes/RegistrationPushCommandTable.h"

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "HVXAgent/regcontroller/api/HVXRegistrationPushHandler.h"
#include "platform/instances/Instances.h"
#include "platform/log/Logging.h"
#include "platform/strings/Base64Data.h"

namespace hvx::regcontroller {
namespace {

using Handler = std::shared_ptr<HVXRegistrationPushHandler>;
using Listener = HVXRegistrationPushHandlerListener;
using Command = std::function<void(const Handler&, const hvx::ValueDictionary&)>;

// Absent for a missing key and for a value that is not text; callers cannot tell the two apart.
std::optional<std::string> textAt(const hvx::ValueDictionary& push, const char* key) {
  const hvx::Value* value = push.find(key);
  if (!value || !value->stringValue()) return std::nullopt;
  return *value->stringValue();
}

std::optional<int64_t> integerAt(const hvx::ValueDictionary& push, const char* key) {
  const hvx::Value* value = push.find(key);
  return value ? value->int64Value() : std::nullopt;
}

// The push token of command 34: base64 text decoded, bytes as they are; none for text that is
// not base64 and for any other kind.
std::optional<hvx::Data> tokenAt(const hvx::ValueDictionary& push, const char* key) {
  const hvx::Value* value = push.find(key);
  if (!value) return std::nullopt;
  // Bytes are tried first and taken unchanged; text goes through the base64 decoder below.
  if (const hvx::Data* bytes = value->dataValue()) return *bytes;
  if (const std::string* text = value->stringValue()) {
    if (std::optional<std::vector<uint8_t>> decoded = hvx::_PXDataFromBase64String(*text)) {
      return hvx::Data(decoded->begin(), decoded->end());
    }
    QLWarn("Ignoring a push token that is not base64 in a registration push");
  }
  return std::nullopt;
}

// Calls `operation` on every listener of the handler's snapshot.
void eachListener(const Handler& handler, const std::function<void(Listener&)>& operation) {
  // The loop runs over a copy, so a listener that adds or removes listeners during its call does
  // not disturb it.
  for (const std::shared_ptr<Listener>& listener : handler->copyHandlersForEnumerating()) operation(*listener);
}

// commandToHandlerBlock: command number to its handling, built once.
const std::map<int64_t, Command>& commandTable() {
  // A function-local static is initialized once even when several threads arrive together, and it
  // is const afterwards, so the lookups need no lock.
  static const std::map<int64_t, Command> table{
      {32,
       [](const Handler& handler, const hvx::ValueDictionary& push) {
         QLLog("_handleReregisterPush: %@", hvx::Value(push).description());
         // The fields are read before the loop, so the listeners all get the same values.
         // Capturing them by reference works because eachListener returns before they go out of
         // scope.
         const auto userID = textAt(push, "i");
         const auto style = integerAt(push, "o");
         const auto service = textAt(push, "e");
         eachListener(handler, [&](Listener& listener) {
           listener.handlerReregisterUserIDStyleService(handler, userID, style, service);
         });
       }},
      {90,
       [](const Handler& handler, const hvx::ValueDictionary& push) {
         QLLog("_handleReloadBagPush: %@", hvx::Value(push).description());
         const auto service = textAt(push, "s");
         eachListener(handler, [&](Listener& listener) { listener.handlerReloadBag(handler, service); });
       }},
      {64,
       [](const Handler& handler, const hvx::ValueDictionary& push) {
         QLLog("_handleEmailConfirmedPush: %@", hvx::Value(push).description());
         // A key has a meaning per command: "e" is the e-mail address here but the service in
         // command 32, and "s" is a status in command 66 but the service in 90 and 34.
         const auto profileID = textAt(push, "i");
         const auto email = textAt(push, "e");
         const auto status = integerAt(push, "v");
         eachListener(handler, [&](Listener& listener) {
           listener.handlerProfileEmailConfirmedStatus(handler, profileID, email, status);
         });
       }},
      {66,
       [](const Handler& handler, const hvx::ValueDictionary& push) {
         QLLog("_handleProfileHandlesUpdatedPush: %@", hvx::Value(push).description());
         const auto profileID = textAt(push, "i");
         const auto status = integerAt(push, "s");
         eachListener(handler, [&](Listener& listener) {
           listener.handlerProfileHandlesUpdatedStatus(handler, profileID, status);
         });
       }},
      {34,
       [](const Handler& handler, const hvx::ValueDictionary& push) {
         QLLog("_handleDevicesUpdatedPush: %@", hvx::Value(push).description());
         const auto profileID = textAt(push, "i");
         const auto token = tokenAt(push, "p");
         const auto service = textAt(push, "s");
         eachListener(handler, [&](Listener& listener) {
           listener.handlerProfileDeviceUpdatedService(handler, profileID, token, service);
         });
       }},
  };
  return table;
}

}  // namespace

// Taken from the table's keys, which gives 32, 34, 64, 66 and 90.
std::set<int64_t> RegistrationPushCommandTable::commands() const {
  std::set<int64_t> all;
  for (const auto& entry : commandTable()) all.insert(entry.first);
  return all;
}

bool RegistrationPushCommandTable::handlePushForHandler(const hvx::ValueDictionary& push,
                                                        const Handler& handler) const {
  // A push whose "c" is 34 runs the devices entry. One without a readable "c", with a null handler
  // or with an unlisted number such as 33 gives false, and no listener is called.
  const std::optional<int64_t> command = integerAt(push, "c");
  if (!command || !handler) return false;
  auto entry = commandTable().find(*command);
  if (entry == commandTable().end()) return false;
  entry->second(handler, push);
  // True says that an entry ran, even if the handler had no listeners.
  return true;
}

void installRegistrationPushCommands() {
  hvx::Instances::setFactory<RegistrationPushCommands>(
      []() -> std::shared_ptr<RegistrationPushCommands> { return std::make_shared<RegistrationPushCommandTable>(); });
}

}  // namespace hvx::regcontroller
