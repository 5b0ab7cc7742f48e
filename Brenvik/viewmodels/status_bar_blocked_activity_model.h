#pragma once
// The tray icon's red flash after a blocked connection: on at each pulse, off 0.2 s after
// the last one.

#include <QObject>

#include <memory>

#include "platform/dispatch.h"

namespace brenvik::viewmodels {

class StatusBarBlockedActivityModel : public QObject {
    Q_OBJECT

public:
    static constexpr auto kRedHighlightDuration = std::chrono::milliseconds(200);

    using QObject::QObject;
    ~StatusBarBlockedActivityModel() override;

    bool isHighlighted() const { return highlighted_; }
    void pulse();

signals:
    void isHighlightedChanged(bool highlighted);

private:
    void setHighlighted(bool highlighted);

    bool highlighted_ = false;
    std::shared_ptr<cg::platform::WorkItem> pendingFadeOut_;
};

}  // namespace brenvik::viewmodels
