#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/UniqueFunction.h"
#include "platform/error/HVXError.h"
#include "platform/instances/SharedInstance.h"
#include "platform/messaging/HVXProtobuf.h"
#include "platform/messaging/HVXSendParameters.h"
#include "platform/value/Data.h"
#include "platform/value/Date.h"
#include "platform/value/Value.h"
#include "platform/value/ValueDictionary.h"

class HVXDAccount;
class HVXDAccountSendMessageContext;
class HVXDService;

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

// The callbacks of the account's sends.
struct AccountSendCallbacks {
  using Strings = std::vector<std::string>;
  // Registration property -> the token IDs of the picked devices that have it.
  using PropertyMap = std::map<std::string, Strings>;
  // (token IDs that will be sent to, token IDs left out for their registration properties, the
  // property map), each possibly absent; called before messages go out. May be empty.
  using WillSend = std::function<void(const std::optional<Strings>& picked, const std::optional<Strings>& skipped,
                                      const std::optional<PropertyMap>& propertyMap)>;
  // (response code, error or none, last call), as AccountMessageSend::Completion.
  using Completion = AccountMessageSend::Completion;
  // The encryption controller's decryption callback: (token, encryption type, success, the
  // opened bytes or none, error type).
  using DecryptCompletion = hvx::UniqueFunction<void(const std::optional<hvx::Data>& token, int64_t type, bool success,
                                                     const std::optional<hvx::Data>& result, int64_t errorType)>;
};

// The account's send path, kept apart from the account: the account forwards its send
// operations here, and the send library installs the real one at start-up. Until then the inert
// one logs and completes each send once as not sent (completion (2, none, YES), no context, no
// reflection).
class AccountSendSide : public hvx::SharedInstance<AccountSendSide> {
 public:
  using WillSend = AccountSendCallbacks::WillSend;
  using Completion = AccountSendCallbacks::Completion;
  using DecryptCompletion = AccountSendCallbacks::DecryptCompletion;

  virtual ~AccountSendSide() = default;
  // The older all-arguments send. Main queue.
  virtual void sendMessage(::HVXDAccount& account, AccountMessageSend send) = 0;

  // A snapshot of the account and its service for the off-main send path. Main queue.
  virtual std::shared_ptr<HVXDAccountSendMessageContext> newSendMessageContext(const ::HVXDAccount& account) = 0;
  // The account's send entry against the live account. Main queue.
  virtual void sendMessageWithSendParameters(::HVXDAccount& account, std::shared_ptr<HVXSendParameters> parameters,
                                             WillSend willSend, Completion completion) = 0;
  // The same entry against a snapshot, from a priority queue; only the server part moves to the
  // main queue. Any queue.
  virtual void sendMessageWithSendParametersThreadContext(std::shared_ptr<HVXSendParameters> parameters,
                                                          std::shared_ptr<HVXDService> service,
                                                          std::shared_ptr<const HVXDAccountSendMessageContext> context,
                                                          WillSend willSend, Completion completion) = 0;
  // The server half of a send. Main queue.
  virtual void sendRemotely(::HVXDAccount& account, std::shared_ptr<HVXSendParameters> parameters,
                            std::optional<hvx::Data> data, std::optional<HVXProtobuf> protobuf, WillSend willSend,
                            Completion completion) = 0;
  // Whether a message from `fromID` is reflected to the default paired device. Main queue.
  virtual bool shouldIncludeDefaultDeviceAsDestinationForMessageForFromID(const ::HVXDAccount& account,
                                                                          const std::optional<std::string>& fromID) = 0;
  // A bare server command on the account's push topic. Main queue.
  virtual void sendServerMessage(::HVXDAccount& account, const std::optional<hvx::ValueDictionary>& payload,
                                 int64_t command, Completion completion) = 0;
};

}  // namespace hvx::accounts
