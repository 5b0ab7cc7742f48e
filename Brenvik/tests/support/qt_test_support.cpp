#include "qt_test_support.h"

#include "foundation/file_service.h"
#include "platform/bundles.h"

namespace brenvik::testing {

void prepareAppTestProcess() {
    cg::platform::setMainBundleIdentifier(std::string(cg::FileService::kMainAppBundleIdentifier));
    cg::platform::markCurrentThreadAsMain();
}

VirtualMainQueue::VirtualMainQueue()
    : clock_(std::make_shared<cg::platform::ManualClock>()),
      queue_(std::make_shared<cg::platform::ManualQueue>("main", clock_)),
      previous_(cg::platform::mainQueue()) {
    cg::platform::setMainQueue(queue_);
}

VirtualMainQueue::~VirtualMainQueue() { cg::platform::setMainQueue(previous_); }

}  // namespace brenvik::testing
