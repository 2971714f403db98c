#pragma once

#include "HVXAgent/core/api/ProtocolMacros.h"

// The event table as a C++ interface: one method per event the daemon sends a client, named
// after its selector (accountAdded: -> accountAdded, account:aliasesChanged: ->
// accountAliasesChanged) with the arguments in the kinds' C++ forms (ArgumentTypes.h). A client
// implements it to receive events (hvx::dispatchEvent calls it); the daemon's event proxies
// implement it to send them (hvx::DaemonListenerProtocolEncoder). No event has a result; the
// by-reference bool of didSwitchActivePairedDevice:forService:wasHandled: travels as a bool
// and nothing is written back. Each method runs on the caller's thread.
class HVXDaemonListenerProtocol {
 public:
  virtual ~HVXDaemonListenerProtocol() = default;

#define HVX_EVENT(family, selector, method, ...) virtual void method(HVX_PP_PARAMS(__VA_ARGS__)) = 0;
#include "HVXAgent/core/api/HVXDaemonListenerProtocolOperations.inc"
#undef HVX_EVENT
};
