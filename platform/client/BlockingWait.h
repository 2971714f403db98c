#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>

namespace hvx::client {

// Waits until `done` holds (checked under `mutex`) or `timeoutSeconds` of real time passed.
// On the test engine's own thread it drives the engine meanwhile; elsewhere it waits on
// `signal`, which the producer notifies after changing the state. True when `done` held.
bool waitBounded(std::mutex& mutex, std::condition_variable& signal, const std::function<bool()>& done,
                 double timeoutSeconds);

}  // namespace hvx::client
