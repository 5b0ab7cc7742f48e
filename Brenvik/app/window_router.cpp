#include "app/window_router.h"

#include <QApplication>
#include <QEvent>
#include <QGuiApplication>
#include <QMenu>
#include <QPointer>
#include <QScreen>
#include <QShortcut>
#include <QStyle>
#include <QTimer>

#include <algorithm>

#include "app/taskbar_presence.h"

namespace brenvik::app {

using services::window_id::settings;

namespace {
constexpr int kTitleBarAllowance = 40;
}

WindowRouter::WindowRouter(QObject* parent) : QObject(parent) {}

WindowRouter::~WindowRouter() {
    // A window's destroyed handler takes it out of open_: walking open_ while deleting skipped some.
    const auto windows = open_.values();
    open_.clear();
    for (const auto& window : windows) {
        if (window) {
            window->removeEventFilter(this);
            delete window.data();
        }
    }
}

void WindowRouter::registerWindow(const QString& identifier, Factory factory) { factories_.insert(identifier, std::move(factory)); }

QWidget* WindowRouter::window(const QString& identifier) const {
    auto it = open_.find(identifier);
    return it == open_.end() ? nullptr : it->data();
}

QWidget* WindowRouter::create(const QString& identifier) {
    auto factory = factories_.value(identifier);
    QWidget* widget = factory ? factory() : nullptr;
    if (!widget) return nullptr;
    const auto* description = services::windowDescription(identifier);
    widget->setObjectName(identifier);
    widget->setAttribute(Qt::WA_DeleteOnClose);
    if (widget->windowTitle().isEmpty()) widget->setWindowTitle(description ? description->title : identifier);
    if (description) {
        if (description->defaultSize.isValid() && !widget->testAttribute(Qt::WA_Resized)) {
            widget->resize(description->defaultSize.expandedTo(widget->minimumSizeHint()));
        }
    }
    // Every window opens inside the screen's free area, with room left for the window manager's
    // title bar: a default size taller than the screen put the bottom of the window out of reach.
    const QRect area = availableArea().adjusted(0, 0, 0, -kTitleBarAllowance);
    if (area.isValid()) widget->resize(widget->size().boundedTo(area.size()).expandedTo(widget->minimumSize()));
    if (description && description->fixedSize) widget->setFixedSize(widget->size());
    if (area.isValid()) {
        // A window whose place nobody chose is centred: left to the window manager it may open
        // partly below the screen's edge (the permission window did, under openbox).
        QRect frame(widget->pos(), widget->size());
        const bool centred = (description && description->centred) || !widget->testAttribute(Qt::WA_Moved);
        if (centred) frame = QStyle::alignedRect(Qt::LeftToRight, Qt::AlignCenter, frame.size(), area);
        frame.moveLeft(std::clamp(frame.left(), area.left(), std::max(area.left(), area.right() + 1 - frame.width())));
        frame.moveTop(std::clamp(frame.top(), area.top(), std::max(area.top(), area.bottom() + 1 - frame.height())));
        widget->move(frame.topLeft());
    }
    if (description && description->closesFromKeyboard) {
        for (const QKeySequence& keys : {QKeySequence(Qt::Key_Escape), QKeySequence(Qt::CTRL | Qt::Key_W)}) {
            connect(new QShortcut(keys, widget), &QShortcut::activated, widget, &QWidget::close);
        }
    }
    widget->installEventFilter(this);
    open_.insert(identifier, widget);
    connect(widget, &QObject::destroyed, this, [this, identifier] {
        open_.remove(identifier);
        order_.removeAll(identifier);
    });
    return widget;
}

QRect WindowRouter::availableArea() const {
    if (availableArea_) return availableArea_();
    const QScreen* screen = QGuiApplication::primaryScreen();
    return screen ? screen->availableGeometry() : QRect();
}

void WindowRouter::applyPolicy(QWidget& window) const {
    setTaskbarEntryHidden(window, policy_ == services::ActivationPolicy::accessory);
}

bool WindowRouter::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::Close && !closingByApp_ && keepLastWindowMinimised_) {
        auto* widget = qobject_cast<QWidget*>(watched);
        const bool othersShown = std::any_of(open_.cbegin(), open_.cend(), [widget](const QPointer<QWidget>& other) {
            return other && other != widget && other->isVisible() && !other->isMinimized();
        });
        if (widget && widget->isVisible() && !othersShown && keepLastWindowMinimised_()) {
            event->ignore();
            widget->showMinimized();
            return true;
        }
    }
    if (event->type() == QEvent::WindowActivate) {
        const QString identifier = watched->objectName();
        if (open_.contains(identifier)) {
            order_.removeAll(identifier);
            order_.append(identifier);
        }
        // A window manager may focus a window under its open alert, which the alert blocks: the
        // keyboard then reaches nothing. The newest alert takes the focus instead.
        if (auto* widget = qobject_cast<QWidget*>(watched)) {
            QPointer<QWidget> alert;
            for (QWidget* child : widget->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
                if (child->isWindow() && child->isVisible() && child->windowModality() != Qt::NonModal) alert = child;
            }
            if (alert) {
                QTimer::singleShot(0, alert, [alert] {
                    if (alert && alert->isVisible()) alert->activateWindow();
                });
            }
        }
    }
    return QObject::eventFilter(watched, event);
}

void WindowRouter::openWindow(const QString& identifier) {
    QWidget* widget = window(identifier);
    const bool created = !widget;
    if (created) widget = create(identifier);
    if (!widget) return;
    if (!widget->isVisible()) {
        widget->winId();
        applyPolicy(*widget);
    }
    if (widget->isMinimized()) widget->showNormal();
    widget->show();
    widget->raise();
    widget->activateWindow();
    order_.removeAll(identifier);
    order_.append(identifier);
    if (created) emit windowOpened(identifier, widget);
}

void WindowRouter::openWindowWithoutFocus(const QString& identifier) {
    QWidget* widget = window(identifier);
    const bool created = !widget;
    if (created) widget = create(identifier);
    if (!widget) return;
    if (!widget->isVisible()) {
        widget->setAttribute(Qt::WA_ShowWithoutActivating);
        widget->winId();
        applyPolicy(*widget);
    }
    if (widget->isMinimized()) widget->showNormal();
    widget->show();
    widget->raise();
    order_.removeAll(identifier);
    order_.append(identifier);
    if (created) emit windowOpened(identifier, widget);
}

void WindowRouter::dismissWindow(const QString& identifier) {
    QWidget* widget = window(identifier);
    if (!widget) return;
    closingByApp_ = true;
    widget->close();
    closingByApp_ = false;
}

std::vector<services::AppWindowState> WindowRouter::windows() const {
    std::vector<services::AppWindowState> result;
    // Ours first, front first; then the app's other top-level windows without an identifier.
    for (auto it = order_.crbegin(); it != order_.crend(); ++it) {
        QWidget* widget = window(*it);
        if (!widget) continue;
        result.push_back({*it, widget->windowTitle(), widget->isVisible(), widget->isMinimized()});
    }
    for (auto [identifier, widget] : open_.asKeyValueRange()) {
        if (widget && !order_.contains(identifier)) {
            result.push_back({identifier, widget->windowTitle(), widget->isVisible(), widget->isMinimized()});
        }
    }
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        if (open_.contains(widget->objectName()) && window(widget->objectName()) == widget) continue;
        if (qobject_cast<QMenu*>(widget) || widget->windowType() == Qt::Popup || widget->windowType() == Qt::ToolTip) {
            continue;
        }
        result.push_back({QString(), widget->windowTitle(), widget->isVisible(), widget->isMinimized()});
    }
    return result;
}

void WindowRouter::miniaturize(const QString& identifier) {
    if (QWidget* widget = window(identifier)) widget->showMinimized();
}

void WindowRouter::bringToFront(const QString& identifier) {
    QWidget* widget = window(identifier);
    if (!widget) return;
    if (widget->isMinimized()) widget->showNormal();
    widget->show();
    widget->raise();
    widget->activateWindow();
}

void WindowRouter::activateAllWindows() {
    QWidget* front = nullptr;
    for (const QString& identifier : order_) {
        QWidget* widget = window(identifier);
        if (!widget || !widget->isVisible()) continue;
        widget->raise();
        front = widget;
    }
    if (front) front->activateWindow();
}

void WindowRouter::setActivationPolicy(services::ActivationPolicy policy) {
    policy_ = policy;
    for (auto& widget : open_) {
        if (widget && widget->testAttribute(Qt::WA_WState_Created)) applyPolicy(*widget);
    }
}

}  // namespace brenvik::app
