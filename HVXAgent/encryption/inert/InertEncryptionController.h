#pragma once

#include "HVXAgent/encryption/api/HVXEncryptionController.h"

namespace hvx::encryption {

// Stands in for the encryption controller: seals nothing.
class InertEncryptionController final : public ::HVXEncryptionController {};

}  // namespace hvx::encryption
