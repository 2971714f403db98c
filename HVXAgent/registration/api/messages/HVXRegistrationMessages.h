#pragma once

// Every directory request of the registration: one include for the senders.
#include "HVXAgent/registration/api/messages/HVXAuthenticateMessage.h"
#include "HVXAgent/registration/api/messages/HVXGetDependentRegistrationMessage.h"
#include "HVXAgent/registration/api/messages/HVXProfileAuthenticationMessage.h"
#include "HVXAgent/registration/api/messages/HVXProfileGetDefaultInvitationContext.h"
#include "HVXAgent/registration/api/messages/HVXProfileGetHandlesMessage.h"
#include "HVXAgent/registration/api/messages/HVXProfileLinkHandleMessage.h"
#include "HVXAgent/registration/api/messages/HVXProfileMessage.h"
#include "HVXAgent/registration/api/messages/HVXProfileUnlinkHandleMessage.h"
#include "HVXAgent/registration/api/messages/HVXProfileValidateHandleMessage.h"
#include "HVXAgent/registration/api/messages/HVXProfileValidateInvitationContext.h"
#include "HVXAgent/registration/api/messages/HVXRegistrationMessage.h"
#include "HVXAgent/registration/api/messages/HVXValidateCredentialsMessage.h"
