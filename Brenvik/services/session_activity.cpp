/*
 * Carries session changes over a notification center of its own: the kind of change picks the
 * name, so a callback hears just the kind it was registered for.
 */
#include "services/session_activity.h"

namespace brenvik::services {

namespace {

std::string_view nameOf(SessionActivityChange change) {
    return change == SessionActivityChange::didResignActive ? "sessionDidResignActive" : "sessionDidBecomeActive";
}

}  // namespace

cg::ObserverToken SessionActivityObservers::addObserver(SessionActivityChange change, std::function<void()> callback) {
    return center_->addObserver(nameOf(change), [callback = std::move(callback)](const cg::Notification&) { callback(); });
}

void SessionActivityObservers::post(SessionActivityChange change) { center_->post(nameOf(change)); }

}  // namespace brenvik::services
