#pragma once
// A link kind of links/ itself: links/ may cast to it.
class HVXBTLink {};
