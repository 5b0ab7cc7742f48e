/*
 * Calls fn inline on the main thread, otherwise moves it into a queued block.
 */
#include "foundation/main_thread.h"

#include "platform/dispatch.h"

namespace cg {

void runOnMainThread(std::function<void()> fn) {
    if (platform::isMainThread()) {
        fn();
        return;
    }
    platform::mainQueue()->async(std::move(fn));
}

}  // namespace cg
