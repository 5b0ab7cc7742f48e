#pragma once
// SIGTERM, SIGINT and SIGHUP (the session ending, a service manager, Ctrl-C) become
// termination requests on the event loop instead of killing the app mid-write.

#include <QObject>

#include <functional>

class QSocketNotifier;

namespace brenvik::app {

class TerminationSignals final : public QObject {
    Q_OBJECT
public:
    // `onSignal` runs on the event loop's thread for each signal received.
    explicit TerminationSignals(std::function<void(int)> onSignal, QObject* parent = nullptr);
    ~TerminationSignals() override;

private:
    std::function<void(int)> onSignal_;
    QSocketNotifier* notifier_ = nullptr;
};

}  // namespace brenvik::app
