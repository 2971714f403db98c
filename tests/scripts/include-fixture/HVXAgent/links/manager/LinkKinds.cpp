#include "HVXAgent/links/bt/HVXBTLink.h"
#include "HVXAgent/tunnel/api/HVXUTunController.h"
#include "platform/store/Store.h"

// links/ sits below tunnel/ and globallink/: it neither includes them nor casts to their links.
void kinds(std::shared_ptr<void> link) {
  auto bt = std::dynamic_pointer_cast<HVXBTLink>(link);
  auto global = std::dynamic_pointer_cast<::HVXGlobalLink>(link);
  auto store = dynamic_cast<const Store*>(link.get());
  // auto old = std::dynamic_pointer_cast<hvx::HVXGlobalLink>(link);
}
