/*
 * Turns a queue spec into a serial or pooled queue on the given clock.
 */
#include "foundation/framework_values.h"

#include <algorithm>
#include <string>
#include <thread>

namespace cg::framework_values {

std::shared_ptr<platform::Queue> makeQueue(const QueueSpec& spec, std::shared_ptr<platform::Clock> clock) {
    if (spec.kind == QueueKind::serial) return std::make_shared<platform::SerialQueue>(std::string(spec.label), std::move(clock));
    // hardware_concurrency() may return 0 when unknown, which gives 2 threads; 16 gives 8.
    unsigned threads = std::clamp(std::thread::hardware_concurrency(), 2u, 8u);
    return std::make_shared<platform::ConcurrentQueue>(std::string(spec.label), threads, std::move(clock));
}

}  // namespace cg::framework_values
