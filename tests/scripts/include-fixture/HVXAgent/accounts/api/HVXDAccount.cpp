#include "HVXAgent/accounts/api/HVXDAccount.h"

// Found beside this file's directory, as the compiler finds it.
#include "../Account.h"
// #include "HVXAgent/accounts/Account.h"
