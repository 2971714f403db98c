#pragma once

#include <memory>

class HVXVexloRegistration;

// Clears the record's token where it lives (blocking for an account record), then asks the
// password manager once more, without waiting, to store no token for the record's stripped,
// lower-cased main ID; its answer is only logged. Nothing for a null record. Main queue.
void HVXRegistrationClearAuthenticationToken(const std::shared_ptr<HVXVexloRegistration>& registration);
