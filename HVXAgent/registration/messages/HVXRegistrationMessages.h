#pragma once

// Every directory request of the registration: one include for the senders.
#include "HVXAgent/registration/messages/HVXAuthenticateMessage.h"
#include "HVXAgent/registration/messages/HVXGetDependentRegistrationMessage.h"
#include "HVXAgent/registration/messages/HVXProfileAuthenticationMessage.h"
#include "HVXAgent/registration/messages/HVXProfileGetDefaultInvitationContext.h"
#include "HVXAgent/registration/messages/HVXProfileGetHandlesMessage.h"
#include "HVXAgent/registration/messages/HVXProfileLinkHandleMessage.h"
#include "HVXAgent/registration/messages/HVXProfileMessage.h"
#include "HVXAgent/registration/messages/HVXProfileUnlinkHandleMessage.h"
#include "HVXAgent/registration/messages/HVXProfileValidateHandleMessage.h"
#include "HVXAgent/registration/messages/HVXProfileValidateInvitationContext.h"
#include "HVXAgent/registration/messages/HVXRegistrationMessage.h"
#include "HVXAgent/registration/messages/HVXValidateCredentialsMessage.h"
