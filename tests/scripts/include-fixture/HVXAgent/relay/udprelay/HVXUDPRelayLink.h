#pragma once
namespace hvx::relay {
class HVXUDPRelayLink final : public HVXLink {};
}  // namespace hvx::relay
