/*
 * Passes a session to `controller` type-erased, as a `void` pointer that still shares its
 * ownership.
 */
#include "HVXAgent/links/api/HVXLinkManager.h"
#include "HVXAgent/sessions/api/HVXDSessionController.h"

void keep(std::shared_ptr<Session> session) { controller->set(std::static_pointer_cast<void>(session)); }
