/*
 * Makes record GUIDs by passing on the platform's StringGUID unchanged.
 */
#include "HVXAgent/registration/api/RegistrationGUID.h"

#include "platform/guid/StringGUID.h"

namespace hvx::registration {

std::string makeRecordGUID() { return StringGUID(); }

}  // namespace hvx::registration
