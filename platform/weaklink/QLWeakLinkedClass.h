#pragma once

// What the weak-link registry gives for a class name: an object standing for an optional
// component's class (typically a factory of its objects). Each component derives its own
// interface from this one, and a caller casts the result to the interface it expects:
//   auto cls = std::dynamic_pointer_cast<SomeConnectionClass>(QLWeakLinkClass("QMTServerConnection", "Signalyx"));
// A registration of the wrong kind therefore reads as absent.
class QLWeakLinkedClass {
 public:
  virtual ~QLWeakLinkedClass() = default;
};
