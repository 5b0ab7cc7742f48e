/*
 * Holds one process-wide hook under a mutex and hands out shared_ptr copies, so replacing it
 * cannot destroy a hook in use.
 */
#include "database/traffic_history_hook.h"

#include <mutex>

namespace cg {

namespace {
std::mutex gHookMutex;
std::shared_ptr<TrafficHistoryHook> gHook;
}  // namespace

void setTrafficHistoryHook(std::shared_ptr<TrafficHistoryHook> hook) {
    std::lock_guard lock(gHookMutex);
    gHook = std::move(hook);
}

std::shared_ptr<TrafficHistoryHook> trafficHistoryHook() {
    std::lock_guard lock(gHookMutex);
    return gHook;
}

}  // namespace cg
