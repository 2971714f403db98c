// The registration pushes of the server's state changes and of the admin interface
// (docs/formats.md, "Directory server", registration pushes).
#include "platform/strings/Base64Data.h"
#include "platform/strings/HexData.h"
#include "tools/hvx-directoryd/DirectoryCodes.h"
#include "tools/hvx-directoryd/DirectoryService.h"
#include "tools/hvx-directoryd/DirectoryValues.h"

namespace hvx::directoryd {

using hvx::Value;
using hvx::ValueDictionary;

// Flattens a registration into (service, user) pairs, the form in which registrations are compared
// and matched. A user on two services gives two pairs, and a null registration gives none, which
// lets registerDevice pass the lookup of an unknown token directly.
DirectoryService::ServiceUsers DirectoryService::serviceUsersOf(const ValueDictionary* registration) {
  ServiceUsers pairs;
  if (!registration) return pairs;
  const Value* services = registration->find("services");
  for (const Value& service : services && services->arrayValue() ? *services->arrayValue() : Value::Array()) {
    std::optional<std::string> name = service.get<std::string>("service");
    const Value* users = service.find("users");
    if (!name) continue;
    for (const Value& user : users && users->arrayValue() ? *users->arrayValue() : Value::Array()) {
      if (auto id = user.get<std::string>("user-id")) pairs.insert({*name, *id});
    }
  }
  return pairs;
}

// An absent userID or service matches anything, and except names one push token to pass over. The
// result counts the messages handed to the sink, not those a device received.
int64_t DirectoryService::pushToDevices(const std::optional<std::string>& userID,
                                        const std::optional<std::string>& service,
                                        const std::optional<hvx::Data>& except, const ValueDictionary& message) {
  if (!pushSink_) return 0;
  int64_t sent = 0;
  for (const auto& [tokenHex, registration] : state_.section("registrations")) {
    const ValueDictionary* entry = registration.dictionaryValue();
    std::optional<hvx::Data> token = entry ? Value(*entry).get<hvx::Data>("push-token") : std::nullopt;
    if (!token || token->empty() || (except && *token == *except)) continue;
    bool wanted = false;
    // Both filters must hold for the same pair: a device with user U on service A and user V on
    // service B is not matched by U with B. The flag makes it one message per device however many
    // pairs match. A registration without users matches nothing, even with no filters.
    for (const auto& [name, user] : serviceUsersOf(entry)) {
      if ((!service || name == *service) && (!userID || user == *userID)) wanted = true;
    }
    if (!wanted) continue;
    pushSink_({*token, message});
    ++sent;
  }
  return sent;
}

// Collects the pairs found on one side only and tells the user's other devices on that service
// about each. Going from {A/u, B/u} to {A/u, C/u} gives messages for B/u and C/u and none for A/u,
// so an unchanged registration is silent.
void DirectoryService::pushDevicesChanged(const hvx::Data& token, const ServiceUsers& before, const ServiceUsers& after) {
  ServiceUsers changed;
  for (const auto& pair : before) {
    if (!after.count(pair)) changed.insert(pair);
  }
  for (const auto& pair : after) {
    if (!before.count(pair)) changed.insert(pair);
  }
  for (const auto& [service, user] : changed) {
    // The changed device's token is used twice: as the exception, so that device is not told of
    // its own change, and in "p", so the others know which device it was.
    pushToDevices(user, service, token,
                  {{"c", int64_t{34}}, {"i", user}, {"p", PXStringFromBaseData(token)}, {"s", service}});
  }
}

void DirectoryService::pushHandlesChanged(const std::string& profileID) {
  // The profile ID serves as the user ID here. With no service and no exception, the message
  // reaches each device of the user, including the one that made the request.
  pushToDevices(profileID, std::nullopt, std::nullopt, {{"c", int64_t{66}}, {"i", profileID}, {"s", kStatusSuccess}});
}

void DirectoryService::pushEmailConfirmed(const std::string& profileID, const std::string& email) {
  pushToDevices(profileID, std::nullopt, std::nullopt,
                {{"c", int64_t{64}}, {"i", profileID}, {"e", email}, {"v", kStatusHandleLinked}});
}

DirectoryAnswer DirectoryService::adminPush(const ValueDictionary& body, ValueDictionary message) {
  // Refused up front because pushToDevices would otherwise answer 0, which looks the same as no
  // device matching.
  if (!pushSink_) return {409, ValueDictionary{{"error", "no push server: start hvx-directoryd with --push-server DIR"}}};
  const Value all(body);
  for (const char* key : {"user-id", "service", "token"}) {
    // A filter of the wrong type must be refused. Read as an optional it would come out absent,
    // and an absent filter widens the push to more devices.
    if (body.find(key) && !all.get<std::string>(key)) {
      return DirectoryAnswer::badRequest(std::string("\"") + key + "\" must be a string");
    }
  }
  // A token addresses one device directly: the user and service filters are then not applied, and
  // the token need not be registered.
  if (std::optional<std::string> tokenHex = all.get<std::string>("token")) {
    std::optional<hvx::Data> token = PXDataFromHexString(*tokenHex);
    if (!token || token->empty()) return DirectoryAnswer::badRequest("\"token\" must be a push token in hexadecimal");
    pushSink_({*token, std::move(message)});
    return {200, ValueDictionary{{"sent", int64_t{1}}}};
  }
  return {200, ValueDictionary{{"sent", pushToDevices(all.get<std::string>("user-id"), all.get<std::string>("service"),
                                                      std::nullopt, message)}}};
}

DirectoryAnswer DirectoryService::adminPushReregister(const ValueDictionary& body) {
  std::optional<int64_t> action = Value(body).get<int64_t>("action");
  if (!action) return DirectoryAnswer::badRequest("\"action\" must be an integer");
  ValueDictionary message{{"c", int64_t{32}}, {"o", *action}};
  // "user-id" and "service" do double duty: they are copied into the message here and read again
  // by adminPush as filters. One of the wrong type is skipped here and then refused there, so no
  // message goes out without it.
  if (auto userID = Value(body).get<std::string>("user-id")) message.set("i", *userID);
  if (auto service = Value(body).get<std::string>("service")) message.set("e", *service);
  return adminPush(body, std::move(message));
}

DirectoryAnswer DirectoryService::adminPushReloadBag(const ValueDictionary& body) {
  ValueDictionary message{{"c", int64_t{90}}};
  if (auto service = Value(body).get<std::string>("service")) message.set("s", *service);
  return adminPush(body, std::move(message));
}

}  // namespace hvx::directoryd
