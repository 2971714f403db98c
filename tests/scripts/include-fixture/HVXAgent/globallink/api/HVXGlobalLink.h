/*
 * Declares a polymorphic base whose virtual destructor allows deleting derived objects through it.
 */
#pragma once
#include "HVXAgent/links/api/HVXLinkManager.h"

class HVXGlobalLink {
 public:
  virtual ~HVXGlobalLink() = default;
};
