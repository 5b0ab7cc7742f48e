#pragma once
// The app's main queue: work posted from any thread runs on the Qt event loop's thread.
// Delays use the queue's clock, so services schedule through the core's dispatch layer and
// tests swap in a ManualQueue.

#include <QObject>

#include <memory>
#include <string>

#include "platform/dispatch.h"

namespace brenvik::services {

class QtMainQueue final : public cg::platform::Queue {
public:
    // `context` must live on the main thread; work posted after it is gone is dropped.
    explicit QtMainQueue(QObject* context);
    void async(std::function<void()> fn) override;
    std::shared_ptr<cg::platform::WorkItem> asyncAfter(cg::platform::Duration delay, std::function<void()> fn) override;
    void sync(std::function<void()> fn) override;
    bool isCurrent() const override;
    const std::string& label() const override { return label_; }

    // Installs a QtMainQueue on `context` as the process's main queue and marks this thread
    // as the main thread.
    static void install(QObject* context);

private:
    QObject* context_;
    std::string label_ = "main";
};

}  // namespace brenvik::services
