#pragma once
// The app's windows by identifier: one factory per window id, each window at most once.
// Opening an open window brings it to the front; closing one destroys it (its models live in
// the app's state, not in the window). An id without a factory opens nothing.
//
// Screens register in app/composition.cpp, one line each:
//   router.registerWindow(window_id::rulesWindow, [&state] { return new views::RulesWindow(...); });

#include <QHash>
#include <QObject>
#include <QPointer>
#include <QWidget>

#include <functional>
#include <vector>

#include "services/app_window_system.h"
#include "services/window_ids.h"

namespace brenvik::app {

class WindowRouter final : public QObject, public services::AppWindowSystem {
    Q_OBJECT
public:
    using Factory = std::function<QWidget*()>;

    explicit WindowRouter(QObject* parent = nullptr);
    ~WindowRouter() override;

    // One factory per id; a second registration replaces the first (for windows not yet open).
    void registerWindow(const QString& identifier, Factory factory);
    bool hasFactory(const QString& identifier) const { return factories_.contains(identifier); }
    // The open window of that id, or nullptr.
    QWidget* window(const QString& identifier) const;
    services::ActivationPolicy activationPolicy() const { return policy_; }
    // The screen area windows open in; null: the primary screen's available geometry.
    void setAvailableArea(std::function<QRect()> area) { availableArea_ = std::move(area); }
    // Asked when the user closes a window that is the last one shown: true keeps it minimised to
    // its taskbar entry instead (without a tray icon nothing else would lead back to the app).
    void setKeepLastWindowMinimised(std::function<bool()> keep) { keepLastWindowMinimised_ = std::move(keep); }

    // Shows the window (creating it on first use) in front of the app's others without taking
    // the keyboard focus: for windows that open by themselves while the user works elsewhere.
    void openWindowWithoutFocus(const QString& identifier);

    // services::AppWindowSystem
    void openWindow(const QString& identifier) override;
    void dismissWindow(const QString& identifier) override;
    void openSettings() override { openWindow(services::window_id::settings); }
    std::vector<services::AppWindowState> windows() const override;
    void performClose(const QString& identifier) override { dismissWindow(identifier); }
    void miniaturize(const QString& identifier) override;
    void bringToFront(const QString& identifier) override;
    void activateAllWindows() override;
    void setActivationPolicy(services::ActivationPolicy policy) override;

signals:
    void windowOpened(const QString& identifier, QWidget* window);

private:
    QWidget* create(const QString& identifier);
    void applyPolicy(QWidget& window) const;
    QRect availableArea() const;
    bool eventFilter(QObject* watched, QEvent* event) override;

    QHash<QString, Factory> factories_;
    QHash<QString, QPointer<QWidget>> open_;
    // Identifiers in the order their windows were last brought forward (last = front).
    QStringList order_;
    services::ActivationPolicy policy_ = services::ActivationPolicy::regular;
    std::function<QRect()> availableArea_;
    std::function<bool()> keepLastWindowMinimised_;
    // Set while the app itself closes a window (routing, background mode).
    bool closingByApp_ = false;
};

}  // namespace brenvik::app
