/*
 * Gives the request interface's virtual destructor its one out-of-line definition.
 */
#include "HVXAgent/core/ipc/HVXDaemonProtocol.h"

HVXDaemonProtocol::~HVXDaemonProtocol() = default;
