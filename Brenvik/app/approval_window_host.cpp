/*
 * Gives the approval centre its windows: it lists the app's top-level windows, opens the approval
 * view as a window or as a sheet, and raises or closes what the centre names. Windows cross this
 * interface as QObject pointers and are cast back to widgets on entry. Most showing paths have a
 * quiet form that leaves the keyboard focus where it is.
 */
#include "app/approval_window_host.h"

#include <QApplication>
#include <QDialog>
#include <QGuiApplication>
#include <QMenu>
#include <QScreen>
#include <QVBoxLayout>
#include <QWidget>

#include "services/advance_service.h"
#include "services/window_ids.h"

namespace brenvik::app {

using Center = services::InteractiveConnectionAlertCenter;

namespace {

// Room left on the screen for the window manager's title bar.
constexpr int kSheetTitleAllowance = 40;

// Null for a null pointer and for an object that is not a widget, so callers need only one check.
QWidget* widgetOf(QObject* object) { return qobject_cast<QWidget*>(object); }

// Menus, popups, tool tips, splash screens and the desktop are top-level widgets too, but must not
// be counted as windows of the app.
bool isOrdinaryWindow(const QWidget* widget) {
    if (!widget || !widget->isWindow() || qobject_cast<const QMenu*>(widget)) return false;
    const auto type = widget->windowType();
    return type != Qt::Popup && type != Qt::ToolTip && type != Qt::SplashScreen && type != Qt::Desktop;
}

// A sheet is a window-modal dialog: its parent's window is the window it is attached to while
// it shows. Escape or the title bar's close only hides a dialog; a hidden one is attached to
// nothing.
QWidget* sheetParentOf(const QWidget* widget) {
    if (!qobject_cast<const QDialog*>(widget) || widget->windowModality() != Qt::WindowModal || !widget->parentWidget() ||
        !widget->isVisible()) {
        return nullptr;
    }
    return widget->parentWidget()->window();
}

}  // namespace

ApprovalWindowHost::ApprovalWindowHost(Center& center, WindowRouter& router, views::InteractiveConnectionAlertWindowView::Options viewOptions,
                                       std::function<bool()> isApplicationActive)
    : center_(center), router_(&router), viewOptions_(std::move(viewOptions)), isApplicationActive_(std::move(isApplicationActive)) {
    center_.setInterfaceHost(this);
    if (auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance())) {
        connect(app, &QGuiApplication::applicationStateChanged, this, [this](Qt::ApplicationState state) {
            // Any state other than active counts, including inactive, hidden and suspended.
            if (state != Qt::ApplicationActive) center_.handleApplicationDidResignActive();
        });
    }
}

ApprovalWindowHost::~ApprovalWindowHost() {
    // Clears the centre's pointer only while it still names this object, so a host installed later
    // stays in place.
    if (center_.interfaceHost() == this) center_.setInterfaceHost(nullptr);
}

bool ApprovalWindowHost::isApplicationActive() const {
    if (isApplicationActive_) return isApplicationActive_();
    return QGuiApplication::applicationState() == Qt::ApplicationActive;
}

// Takes a snapshot. The entries hold plain pointers and are not updated when a window changes or
// is destroyed.
std::vector<services::ApprovalInterfaceHost::WindowInfo> ApprovalWindowHost::windows() const {
    std::vector<WindowInfo> out;
    const auto topLevels = QApplication::topLevelWidgets();
    for (QWidget* widget : topLevels) {
        if (!isOrdinaryWindow(widget)) continue;
        WindowInfo info;
        info.window = widget;
        info.identifier = widget->objectName();
        info.title = widget->windowTitle();
        info.isVisible = widget->isVisible();
        info.isMinimized = widget->isMinimized();
        // A window set to show quietly counts only once it has the focus. After bringToFront with
        // activate false this is false; when the user clicks into the window it becomes true.
        info.canBecomeKey = !widget->testAttribute(Qt::WA_ShowWithoutActivating) || widget->isActiveWindow();
        info.isKey = widget->isActiveWindow();
        info.sheetParent = sheetParentOf(widget);
        // Looks from the other side for a visible sheet whose parent window is this one, as a
        // widget does not know its sheets.
        for (QWidget* other : topLevels) {
            if (other != widget && other->isVisible() && sheetParentOf(other) == widget) info.hasAttachedSheet = true;
        }
        out.push_back(info);
    }
    return out;
}

bool ApprovalWindowHost::openStandaloneWindow(bool activate) {
    if (activate) return services::AdvanceService::shared().requestWindow(services::window_id::interactiveConnectionAlerts);
    // The router is held by a QPointer, so a destroyed one reads as null and the caller learns
    // that no window was opened.
    if (!router_) return false;
    services::AdvanceService::shared().applyActivationPolicy();
    router_->openWindowWithoutFocus(services::window_id::interactiveConnectionAlerts);
    return true;
}

// Returns as soon as the sheet shows, without waiting for an answer. A null parent gives a dialog
// of its own, sized by the primary screen.
QObject* ApprovalWindowHost::beginSheet(QObject* parent, const QString& title) {
    auto* parentWidget = widgetOf(parent);
    auto* sheet = new QDialog(parentWidget);
    sheet->setObjectName(QString::fromLatin1(Center::kSheetWindowIdentifier));
    sheet->setWindowTitle(title);
    sheet->setWindowModality(Qt::WindowModal);
    auto* layout = new QVBoxLayout(sheet);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(new views::InteractiveConnectionAlertWindowView(center_, viewOptions_, sheet));
    // As high as the approval window, or lower on a short screen: the view scrolls inside it.
    QRect area;
    if (availableArea_) {
        area = availableArea_();
    } else if (const QScreen* screen = parentWidget ? parentWidget->screen() : QGuiApplication::primaryScreen()) {
        area = screen->availableGeometry();
    }
    QSize size(480, 720);
    // On an available area 728 high, 728 - 40 = 688 and the sheet becomes 480 x 688; with 1040 the
    // limit is 1000 and it keeps 480 x 720.
    if (area.isValid()) size = size.boundedTo(area.size() - QSize(0, kSheetTitleAllowance));
    sheet->resize(size);
    // Dismissed by the user: nothing shows it again, the centre begins a new sheet when needed.
    connect(sheet, &QDialog::finished, sheet, &QObject::deleteLater);
    sheet->show();
    return sheet;
}

void ApprovalWindowHost::endSheet(QObject* sheet) {
    if (auto* dialog = widgetOf(sheet)) {
        // Hiding does not emit finished, so the deletion has to be asked for here. It also
        // detaches the sheet at once in what windows() reports, before the object is gone.
        dialog->hide();
        dialog->deleteLater();
    }
}

void ApprovalWindowHost::closeWindow(QObject* window) {
    if (auto* widget = widgetOf(window)) widget->close();
}

void ApprovalWindowHost::setWindowTitle(QObject* window, const QString& title) {
    if (auto* widget = widgetOf(window)) widget->setWindowTitle(title);
}

void ApprovalWindowHost::keepAbove(QObject* window) {
    auto* widget = widgetOf(window);
    // A window already on top is left alone, which spares it being hidden and shown again.
    if (!widget || widget->windowFlags().testFlag(Qt::WindowStaysOnTopHint)) return;
    const bool visible = widget->isVisible();
    const bool quiet = widget->testAttribute(Qt::WA_ShowWithoutActivating);
    // Changing the flags hides the window; showing it again must not take the focus either.
    widget->setAttribute(Qt::WA_ShowWithoutActivating, true);
    widget->setWindowFlag(Qt::WindowStaysOnTopHint, true);
    if (visible) widget->show();
    // Puts back the caller's own setting, since canBecomeKey and later shows depend on it.
    widget->setAttribute(Qt::WA_ShowWithoutActivating, quiet);
}

void ApprovalWindowHost::bringToFront(QObject* window, bool activate) {
    auto* widget = widgetOf(window);
    if (!widget) return;
    if (widget->isMinimized()) widget->showNormal();
    // Must be set before show, which reads it. The value stays on the window, so an activating
    // call also undoes an earlier quiet one.
    widget->setAttribute(Qt::WA_ShowWithoutActivating, !activate);
    widget->show();
    widget->raise();
    if (activate) {
        widget->activateWindow();
    } else {
        QApplication::alert(widget);
    }
}

void ApprovalWindowHost::requestAttention() {
    QWidget* target = nullptr;
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        if (!isOrdinaryWindow(widget) || !widget->isVisible()) continue;
        if (widget->objectName() == services::window_id::interactiveConnectionAlerts) {
            target = widget;
            break;
        }
        // Remembers the first visible window as a fallback while the search for the approval
        // window goes on. With neither, nothing is signalled.
        if (!target) target = widget;
    }
    if (target) QApplication::alert(target);
}

}  // namespace brenvik::app
