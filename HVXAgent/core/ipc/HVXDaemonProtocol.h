#pragma once

#include "HVXAgent/core/api/ProtocolMacros.h"

// The request table as a C++ interface: one method per operation a client calls on the daemon,
// named after its selector (enableAccount: -> enableAccount, setListenerServices:commands:
// capabilities: -> setListenerServicesCommandsCapabilities) with the arguments in the kinds'
// C++ forms (ArgumentTraits.h). A client's request proxy implements it (hvx::
// DaemonProtocolEncoder encodes each call); no operation has a result, results reach the client
// as events. Each method runs on the caller's thread.
class HVXDaemonProtocol {
 public:
  virtual ~HVXDaemonProtocol();

#define HVX_REQUEST(family, selector, method, disposition, ...) virtual void method(HVX_PP_PARAMS(__VA_ARGS__)) = 0;
#include "HVXAgent/core/ipc/HVXDaemonProtocolOperations.inc"
#undef HVX_REQUEST
};
