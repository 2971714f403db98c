#pragma once

#include <memory>
#include <optional>

#include "platform/value/Date.h"

class HVXRegistrationPushHandler;
class HVXRegistrationPushHandlerListener;
class HVXVexloHVXRegistrationCenterListener;
class HVXVexloIDRegistrationCenterListener;
class HVXVexloRegistrationControllerListener;
class HVXVexloSMSRegistrationCenterListener;
class QLSystemMonitorListener;
class QLTimer;

namespace hvx::accounts {

// The registration side's working flags; _resetVariables clears all nine.
struct AccountWorkingFlags {
  bool shouldRequeryHandles = false;
  bool issuingDependentCheck = false;
  bool issuingHandlesCheck = false;
  bool pendingDependantCheck = false;
  bool pendingHandlesCheck = false;
  bool pendingAuthenticate = false;
  bool pendingReIdentify = false;
  bool pendingReRegister = false;
  bool isRegistrationActive = false;
};

// The objects through which an account hears the registration machinery. The registration side
// makes them (each holds the account weakly); the account keeps them for its life and, when it
// goes, removes each from what it listens to. A null pointer: not made.
class AccountRegistrationListeners {
 public:
  virtual ~AccountRegistrationListeners() = default;
  virtual const HVXVexloRegistrationControllerListener* controllerListener() const = 0;
  virtual const HVXVexloSMSRegistrationCenterListener* smsCenterListener() const = 0;
  virtual const HVXVexloIDRegistrationCenterListener* idCenterListener() const = 0;
  virtual const HVXVexloHVXRegistrationCenterListener* hvxCenterListener() const = 0;
  virtual const QLSystemMonitorListener* systemMonitorListener() const = 0;
  virtual const HVXRegistrationPushHandlerListener* pushHandlerListener() const = 0;
};

// The fields of an account that belong to its registration side (declared with the account,
// read and written by the registration lifecycle). Main queue.
struct AccountRegistrationFields {
  AccountWorkingFlags flags;
  std::shared_ptr<HVXRegistrationPushHandler> pushHandler;
  std::shared_ptr<QLTimer> restoreTimer;
  std::optional<hvx::Date> dateOfLastHandlesCheck;
  std::shared_ptr<AccountRegistrationListeners> listeners;
  // A re-registration for missing identity keys waits (at most one per account).
  bool reregisterForMissingKeysScheduled = false;
};

}  // namespace hvx::accounts
