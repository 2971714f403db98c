#pragma once

namespace hvx::tunneldelivery {

// halvixd's OTR session controller and key storage (in place of the inert ones), the key
// storage's pre-exit flush, and the lock-state query of the OTR primitives (an own identity of
// class A is locked while the device is, one of class C until the first unlock).
void installOTRFactories();

}  // namespace hvx::tunneldelivery
