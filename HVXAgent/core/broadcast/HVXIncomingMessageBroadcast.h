#pragma once

// The record moved to the core's interface headers, where the message pipeline makes it.
#include "HVXAgent/core/api/HVXIncomingMessageBroadcast.h"
