#pragma once
// Moving work to the main thread (the queue the host installed with platform::setMainQueue).

#include <functional>

namespace cg {

// On the main thread runs fn before returning; elsewhere queues it on the main queue and
// returns at once.
void runOnMainThread(std::function<void()> fn);

}  // namespace cg
