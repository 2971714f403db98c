/*
 * Gives the listener protocol's defaulted destructor its out-of-line definition.
 */
#include "HVXAgent/core/ipc/HVXDaemonListenerProtocol.h"

HVXDaemonListenerProtocol::~HVXDaemonListenerProtocol() = default;
