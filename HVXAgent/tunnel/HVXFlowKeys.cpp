/*
 * Builds, hashes and prints the two keys that identify a tunnel flow: one made of three strings,
 * one of a local and a remote address. The string key computes its hash once at construction, and
 * equality compares that hash before the strings.
 */
#include "HVXAgent/tunnel/HVXFlowKeys.h"

#include "platform/log/LogFormatter.h"

HVXGenericConnectionID::HVXGenericConnectionID(std::string account, std::string service, std::string name)
    : account_(std::move(account)), service_(std::move(service)), name_(std::move(name)) {
  const std::hash<std::string> h;
  // Hashes the members, since the parameters have been moved from. XOR ignores order, so swapping
  // account and service gives the same hash; equality still tells the two apart.
  hash_ = static_cast<uint64_t>(h(account_)) ^ static_cast<uint64_t>(h(service_)) ^ static_cast<uint64_t>(h(name_));
}

std::shared_ptr<const HVXGenericConnectionID> HVXGenericConnectionID::idWithAccountServiceName(std::string account,
                                                                                                std::string service,
                                                                                                std::string name) {
  return std::make_shared<const HVXGenericConnectionID>(std::move(account), std::move(service), std::move(name));
}

std::string HVXGenericConnectionID::description() const {
  return hvx::formatLog("HVXGenericConnectionID[%@,%@,%@] @%p (%lu)", account_, service_, name_,
                        static_cast<const void*>(this), static_cast<unsigned long>(hash_));
}

std::string HVXSockAddrWrapperPair::description() const {
  return hvx::formatLog("local[%@] remote[%@]", localAddress_.description(), remoteAddress_.description());
}

std::string HVXSockAddrWrapperPair::shortDescription() const {
  return shortDescriptionForLocalAddressRemoteAddress(localAddress_, remoteAddress_);
}

std::string HVXSockAddrWrapperPair::shortDescriptionForLocalAddressRemoteAddress(
    const HVXSockAddrWrapper& localAddress, const HVXSockAddrWrapper& remoteAddress) {
  // Ports 1024 and 1025 give "1024:::1025". The addresses are left out, so different pairs can
  // share one text: use it for display, not as a key.
  return std::to_string(localAddress.saPortHostOrder()) + ":::" + std::to_string(remoteAddress.saPortHostOrder());
}
