/*
 * Each pulse cancels the fade-out still pending, lights the mark and queues a new fade-out on the
 * main queue, so pulses in quick succession keep it lit without flicker.
 */
#include "viewmodels/status_bar_blocked_activity_model.h"

#include <QPointer>

namespace brenvik::viewmodels {

StatusBarBlockedActivityModel::~StatusBarBlockedActivityModel() {
    if (pendingFadeOut_) pendingFadeOut_->cancel();
}

void StatusBarBlockedActivityModel::pulse() {
    if (pendingFadeOut_) pendingFadeOut_->cancel();
    setHighlighted(true);
    // The queued block can outlive the model; the QPointer is null by then.
    QPointer<StatusBarBlockedActivityModel> self(this);
    pendingFadeOut_ = cg::platform::mainQueue()->asyncAfter(kRedHighlightDuration, [self] {
        if (self) self->setHighlighted(false);
    });
}

void StatusBarBlockedActivityModel::setHighlighted(bool highlighted) {
    if (highlighted_ == highlighted) return;
    highlighted_ = highlighted;
    emit isHighlightedChanged(highlighted);
}

}  // namespace brenvik::viewmodels
