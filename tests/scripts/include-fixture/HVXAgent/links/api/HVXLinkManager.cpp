#include "HVXAgent/links/api/HVXLinkManager.h"

// Forwarding is fine; a virtual call's behaviour is not.
std::string HVXLinkManager::name() const { return "links"; }

int HVXLinkManager::count() { return 1; }

void helper() { HVXLinkManager::start(); }
