/*
 * Casts the object that the class-name lookup returns to the weak-link holder and asks that holder
 * for its library.
 */
#include "HVXAgent/metrics/MetricsLibraryLookup.h"

#include "platform/metrics/WeakLinkedMetricsLibrary.h"
#include "platform/weaklink/QLWeakLink.h"

namespace hvx::metrics {

std::shared_ptr<platform::MetricsLibrary> weakLinkedMetricsLibrary() {
  using platform::WeakLinkedMetricsLibrary;
  // The dynamic cast turns an absent object and one of another type alike into null, so the single
  // test below covers both.
  auto linked = std::dynamic_pointer_cast<WeakLinkedMetricsLibrary>(QLWeakLinkClass(
      WeakLinkedMetricsLibrary::kMetricsConnectionClassName, WeakLinkedMetricsLibrary::kMetricsLibraryName));
  return linked ? linked->library() : nullptr;
}

}  // namespace hvx::metrics
