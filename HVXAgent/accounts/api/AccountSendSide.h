#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/UniqueFunction.h"
#include "platform/error/HVXError.h"
#include "platform/instances/SharedInstance.h"
#include "platform/value/Data.h"
#include "platform/value/Date.h"
#include "platform/value/Value.h"
#include "platform/value/ValueDictionary.h"

class HVXDAccount;

namespace hvx::accounts {

// One message the account's general send operation is asked to send, argument for argument.
struct AccountMessageSend {
  // Called before the message leaves; may be empty.
  using WillSend = std::function<void()>;
  // (response code, error or none, last call); may be called more than once, the last time with
  // `lastCall` true. May be empty.
  using Completion = hvx::UniqueFunction<void(int64_t responseCode, const std::optional<HVXError>& error,
                                              bool lastCall)>;

  std::optional<hvx::ValueDictionary> message;
  std::optional<hvx::Value::Array> bulkedPayload;
  std::string fromID;
  std::vector<std::string> toDestinations;
  bool useDictAsTopLevel = false;
  std::optional<hvx::Data> dataToEncrypt;
  bool encryptPayload = false;
  bool wantsResponse = false;
  std::optional<hvx::Date> expirationDate;
  std::optional<int64_t> command;
  bool wantsDeliveryStatus = false;
  std::optional<hvx::Value> deliveryStatusContext;
  std::optional<hvx::Data> messageUUID;
  int64_t priority = 0;
  bool localDelivery = false;
  WillSend willSendBlock;
  Completion completionBlock;
};

// The account's send path, kept apart from the account: the account forwards its general send
// operation here, and the send library installs the real one at start-up. Until then the inert
// one logs and completes the send once as not sent. Main queue.
class AccountSendSide : public hvx::SharedInstance<AccountSendSide> {
 public:
  virtual ~AccountSendSide() = default;
  virtual void sendMessage(::HVXDAccount& account, AccountMessageSend send) = 0;
};

}  // namespace hvx::accounts
